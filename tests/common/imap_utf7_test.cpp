// Mailbox names between their Unicode form and the modified UTF-7 that IMAP servers speak.
#include <gtest/gtest.h>

#include "common/imap_utf7.hpp"

using namespace quillmarsh;

TEST(ImapUtf7, EncodesAndDecodesNamesAsServersWriteThem) {
  struct Case {
    std::string unicode, wire;
  };
  // The RFC's own example, the names of common folders outside English, and the edges of the form.
  const std::vector<Case> cases = {
      {"INBOX", "INBOX"},
      {"Entwürfe", "Entw&APw-rfe"},
      {"Gelöschte Elemente", "Gel&APY-schte Elemente"},
      {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"Отправленные", "&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-"},
      {"Éléments envoyés", "&AMk-l&AOk-ments envoy&AOk-s"},
      {"R&D", "R&-D"},
      {"&", "&-"},
      {"ä&", "&AOQ-&-"},
      {"📬 Post", "&2D3c7A- Post"},
      {"Tab\there", "Tab&AAk-here"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto wire = imap_utf7::encode(c.unicode);
    ASSERT_TRUE(wire) << c.unicode;
    EXPECT_EQ(*wire, c.wire) << c.unicode;
    auto back = imap_utf7::decode(c.wire);
    ASSERT_TRUE(back) << c.wire << ": " << back.error();
    EXPECT_EQ(*back, c.unicode) << c.wire;
    EXPECT_EQ(imap_utf7::to_unicode(c.wire), c.unicode) << c.wire;
    // A Unicode name without "&" stays as it is, however often it is read.
    if (c.unicode.find('&') == std::string::npos) EXPECT_EQ(imap_utf7::to_unicode(c.unicode), c.unicode);
  }
  EXPECT_FALSE(imap_utf7::encode("bad \xC3("));
  EXPECT_FALSE(imap_utf7::encode("\xED\xA0\x80"));  // a surrogate written as UTF-8
}

TEST(ImapUtf7, RefusesEveryFormButTheOneItWrites) {
  for (const std::string wire : {
           "Entw&APw",            // no closing "-"
           "Entw&APw-&APw-rfe",   // two runs side by side
           "&AGE-",               // "a", which stands for itself
           "&AP-",                // too few bits for one character
           "&APx-",               // stray bits after the last character
           "&APwA-",              // a whole sextet too many
           "&2D0-",               // a high surrogate alone
           "&3Kw-",               // a low surrogate alone
           "&2D3YPQ-",            // a high surrogate after a high surrogate
           "&AP*-",               // not in the modified alphabet
           "&AP/-",               // the standard alphabet's "/"
           "Entw\xC3\xBCrfe",     // raw UTF-8 is not the wire form
           "a\tb",                // nor a control character
           "&-&",                 // an "&" at the end
       }) {
    EXPECT_FALSE(imap_utf7::decode(wire)) << wire;
  }
}

TEST(ImapUtf7, ReadsANameTypedOrStoredEncodedAsUnicodeAndLeavesOthers) {
  EXPECT_EQ(imap_utf7::to_unicode("Entw&APw-rfe"), "Entwürfe");
  EXPECT_EQ(imap_utf7::to_unicode("Entwürfe"), "Entwürfe");
  // Names with an "&" that is no encoding stay as typed.
  for (const std::string name : {"R&D", "Q&A-", "Sales & Marketing", "Grüße & Co", "&AGE-", "A&B-C"}) {
    EXPECT_EQ(imap_utf7::to_unicode(name), name);
  }
}
