// Sender domains: the normalisation, the token kept on re-adding, and the TXT proof against dnsmasq.
#include <gtest/gtest.h>

#include <regex>

#include "commands/accounts/sender_domains.hpp"
#include "common/text.hpp"
#include "fixtures/dnsmasq_server.hpp"
#include "sending/verification.hpp"
#include "settings/settings_fixture.hpp"

namespace quillmarsh::test {
namespace {

using namespace std::chrono_literals;

TEST(SenderDomainNames, NormalisedAsTyped) {
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"  https://Example.TEST/ ", "example.test"},
      {"HTTPS://Example.test", "https://example.test"},  // the prefix match is case-sensitive
      {"https://https://example.test", "example.test"},
      {"http://https://example.test", "https://example.test"},
      {"https://http://example.test", "example.test"},
      {"example.test/mail///", "example.test/mail"},
      {"\u00a0Bücher.TEST\u2003", "bücher.test"},
      {"ex\tample.test", "ex\tample.test"},
  };
  for (const auto& [input, expected] : accepted) {
    auto domain = commands::normalize_sender_domain(input);
    ASSERT_TRUE(domain.has_value()) << input;
    EXPECT_EQ(*domain, expected) << input;
  }
  // Several of these are only empty after the prefix, the slashes or the blanks are gone, so the
  // emptiness check has to come after the stripping.
  for (const char* input : {"someone@example.test", "example test", "   ", "https://", "", "///", "http://"}) {
    auto domain = commands::normalize_sender_domain(input);
    ASSERT_FALSE(domain.has_value()) << input;
    EXPECT_EQ(domain.error(), "Enter a valid sending domain.");
  }
}

TEST(SenderDomainNames, InvalidUtf8ReadsAsReplacementCharacters) {
  // The literal is split because a hex escape takes as many hex digits as follow: without the gap,
  // "b" would become part of it. A stray byte and a cut-off sequence each become one replacement
  // character.
  EXPECT_EQ(text::replace_invalid_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(text::replace_invalid_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(text::replace_invalid_utf8("\xC3"), "\xEF\xBF\xBD");
}

class SenderDomains : public SettingsTest {
 protected:
  // Runs the real check with a lookup bound to the given servers, and blocks until it has
  // finished, so tests can read the result directly. One try of 300 ms keeps the case with a
  // silent server short.
  Result<models::SenderDomain> check(std::int64_t id, const std::vector<std::string>& servers) {
    verification::ResolverOptions options;
    options.servers = servers;
    options.timeout = 300ms;
    options.tries = 1;
    // The options are captured by value because the lookup is moved into the check and must not
    // depend on this function's locals.
    commands::TxtLookup lookup = [options](std::string_view name, std::string_view expected) {
      return verification::txt_record_contains(name, expected, options);
    };
    return runtime_.block_on(commands::check_sender_domain_using(state(), id, std::move(lookup)));
  }
};

TEST_F(SenderDomains, AddingKeepsTheFirstRecord) {
  auto added = commands::add_sender_domain(state(), " https://Mail.Example.TEST/ ");
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_EQ(added->domain, "mail.example.test");
  EXPECT_TRUE(std::regex_match(added->verification_token, std::regex("[0-9a-f]{32}"))) << added->verification_token;
  EXPECT_EQ(added->dns_name, "_quillmarsh.mail.example.test");
  EXPECT_EQ(added->dns_value, "quillmarsh-verification=" + added->verification_token);
  EXPECT_EQ(added->status, "pending");
  EXPECT_FALSE(added->checked_at.has_value());

  // There is no WHERE, which is fine with a single row. The made-up status and time show whether
  // adding the domain again resets anything.
  exec("UPDATE sender_domains SET status = 'verified', checked_at = '2026-01-02 03:04:05'");
  // Another spelling of the same name normalises to the stored one, so the existing record comes
  // back with its id, token and status. A new token here would make a TXT record that is already
  // published useless.
  auto again = commands::add_sender_domain(state(), "MAIL.example.test");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->id, added->id);
  EXPECT_EQ(again->domain, "mail.example.test");
  EXPECT_EQ(again->verification_token, added->verification_token);
  EXPECT_EQ(again->status, "verified");
  EXPECT_EQ(again->checked_at, "2026-01-02 03:04:05");

  // Deleting and adding again gives a new token; deleting an unknown id is no error.
  ASSERT_TRUE(commands::delete_sender_domain(state(), added->id).has_value());
  ASSERT_TRUE(commands::delete_sender_domain(state(), 9999).has_value());
  auto fresh = commands::add_sender_domain(state(), "mail.example.test");
  ASSERT_TRUE(fresh.has_value());
  // The expected text contains the token, so a TXT record left from the deleted entry does not
  // prove the new one.
  EXPECT_NE(fresh->verification_token, added->verification_token);
}

TEST_F(SenderDomains, ListedNewestFirst) {
  ASSERT_TRUE(commands::add_sender_domain(state(), "old.test").has_value());
  ASSERT_TRUE(commands::add_sender_domain(state(), "new.test").has_value());
  // Two adds in quick succession could carry the same time, so fixed times are written to make the
  // order certain.
  exec("UPDATE sender_domains SET created_at = '2026-01-01 00:00:00' WHERE domain = 'old.test'");
  exec("UPDATE sender_domains SET created_at = '2026-06-01 00:00:00' WHERE domain = 'new.test'");
  auto listed = commands::list_sender_domains(state());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].domain, "new.test");
  EXPECT_EQ((*listed)[1].domain, "old.test");
  EXPECT_EQ((*listed)[1].dns_name, "_quillmarsh.old.test");
}

TEST_F(SenderDomains, TheTxtRecordDecides) {
  std::map<std::string, models::SenderDomain> domains;
  for (const char* name : {"words.test", "split.test", "upper.test", "none.test", "other.test"}) {
    auto added = commands::add_sender_domain(state(), name);
    ASSERT_TRUE(added.has_value());
    domains.emplace(name, *added);
  }
  auto value = [&](const char* name) { return domains.at(name).dns_value; };
  DnsRecords records;
  // The prefix has 24 characters and the token 32, so cutting at 30 leaves 6 token digits in the
  // first piece and 26 in the second. Neither piece holds the full text. Text around the value
  // does no harm, but the upper-cased token fails, as the comparison respects case.
  records.txt = {
      {"_quillmarsh.words.test", {"v=spf1 -all " + value("words.test") + " trailing words"}},
      // Split inside the expected text: the strings of one record are joined before the test.
      {"_quillmarsh.split.test", {value("split.test").substr(0, 30), value("split.test").substr(30)}},
      {"_quillmarsh.upper.test", {"quillmarsh-verification=" + text::ascii_upper(domains.at("upper.test").verification_token)}},
      // Two records, each with half of the text, prove nothing.
      {"_quillmarsh.other.test", {value("other.test").substr(0, 30)}},
      {"_quillmarsh.other.test", {value("other.test").substr(30)}},
  };
  DnsmasqServer dns(records);
  ASSERT_TRUE(dns.ok());
  const std::map<std::string, std::string> expected = {
      {"words.test", "verified"}, {"split.test", "verified"}, {"upper.test", "pending"},
      {"none.test", "pending"},   {"other.test", "pending"},
  };
  for (const auto& [name, status] : expected) {
    auto checked = check(domains.at(name).id, {dns.address()});
    // A domain that is not proven is still a successful check: the answer is "pending" with a
    // check time, not an error.
    ASSERT_TRUE(checked.has_value()) << name << ": " << checked.error();
    EXPECT_EQ(checked->status, status) << name;
    EXPECT_TRUE(checked->checked_at.has_value()) << name;
    EXPECT_EQ(checked->verification_token, domains.at(name).verification_token);
  }

  // A failed lookup is no error: the domain goes back to pending with a fresh check time.
  exec("UPDATE sender_domains SET checked_at = '2020-01-01 00:00:00'");
  SilentDnsServer silent;
  // This domain was verified in the loop above, so the result shows that a lookup without an
  // answer takes the status away again.
  auto failed = check(domains.at("words.test").id, {silent.address()});
  ASSERT_TRUE(failed.has_value()) << failed.error();
  EXPECT_EQ(failed->status, "pending");
  EXPECT_NE(failed->checked_at, "2020-01-01 00:00:00");
}

TEST_F(SenderDomains, ACheckOfAMissingDomainWritesNothing) {
  auto added = commands::add_sender_domain(state(), "kept.test");
  ASSERT_TRUE(added.has_value());
  bool looked_up = false;
  commands::TxtLookup lookup = [&](std::string_view, std::string_view) -> Result<bool> {
    looked_up = true;
    return true;
  };
  auto missing = runtime_.block_on(commands::check_sender_domain_using(state(), added->id + 1, lookup));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Unable to read the sender domain: query returned no rows");
  // The domain is read before any DNS query, so an unknown id costs no lookup.
  EXPECT_FALSE(looked_up);

  // Deleted while its lookup waits: the update changes no row and the read back says so.
  commands::TxtLookup deleting = [&](std::string_view, std::string_view) -> Result<bool> {
    // EXPECT is used because ASSERT returns without a value, which does not compile in a lambda
    // that returns a Result.
    EXPECT_TRUE(commands::delete_sender_domain(state(), added->id).has_value());
    return true;
  };
  auto gone = runtime_.block_on(commands::check_sender_domain_using(state(), added->id, deleting));
  ASSERT_FALSE(gone.has_value());
  // The wording differs from the error above, which tells a domain that vanished during the lookup
  // from one that was never there.
  EXPECT_EQ(gone.error(), "Unable to read the updated sender domain: query returned no rows");
}

TEST_F(SenderDomains, ThroughTheCommandHost) {
  TempDir scratch;
  HostRunner host(scratch.path());
  auto answers = host.run({{"add_sender_domain", {{"domain", "https://Proof.TEST/"}}},
                           {"add_sender_domain", {{"domain", "a@b.test"}}},
                           {"list_sender_domains", nullptr}});
  ASSERT_TRUE(answers[0].contains("ok")) << answers[0].dump();
  EXPECT_EQ(answers[1]["error"], "Enter a valid sending domain.");
  EXPECT_EQ(answers[2]["ok"].size(), 1u);
  const std::string value = answers[0]["ok"]["dnsValue"];
  const std::int64_t id = answers[0]["ok"]["id"];

  DnsRecords records;
  // The strings are joined with nothing between them, so the value cut after 10 characters is
  // whole again, with other text on both sides.
  records.txt = {{"_quillmarsh.proof.test", {"first part " + value.substr(0, 10), value.substr(10), " end"}}};
  DnsmasqServer dns(records);
  ASSERT_TRUE(dns.ok());
  // The host is a separate program, so the test server reaches it through an environment variable
  // instead of the injected lookup used above.
  answers = host.run({{"check_sender_domain", {{"domainId", id}}}, {"check_sender_domain", {{"domainId", id + 5}}}},
                     {"QUILLMARSH_DNS_SERVERS=" + dns.address()});
  ASSERT_TRUE(answers[0].contains("ok")) << answers[0].dump();
  EXPECT_EQ(answers[0]["ok"]["status"], "verified");
  EXPECT_FALSE(answers[0]["ok"]["checkedAt"].is_null());
  EXPECT_EQ(answers[1]["error"], "Unable to read the sender domain: query returned no rows");

  answers = host.run({{"delete_sender_domain", {{"domainId", id}}}, {"list_sender_domains", nullptr}});
  // Deleting has no result to give, so success is an "ok" that is null; testing for the key first
  // tells that apart from an answer without "ok".
  EXPECT_TRUE(answers[0].contains("ok") && answers[0]["ok"].is_null()) << answers[0].dump();
  EXPECT_EQ(answers[1]["ok"], nlohmann::json::array());
}

}  // namespace
}  // namespace quillmarsh::test
