// The request file: where it may lie, what it may be, how it is decoded; the response file and
// the integration folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "carvello/carvello_support.hpp"

namespace quillmarsh::test {
namespace {

using carvello::decode_request;

// Covers more than broken syntax: a well-formed request with a wrong type, a missing key or an
// unknown action gets this same text.
constexpr const char* kNotJson = "The Carvello integration request is not valid JSON.";

// One request text and whether it must decode; the name only labels a failure.
struct DecodeCase {
  const char* name;
  const char* text;
  bool decodes;
};

TEST(CarvelloDecode, AcceptsOnlyTheExactShape) {
  // The version has to fit 0 to 255 without wrapping: cut to 8 bits, 256 would become 0, 300 would
  // become 44 and -1 would become 255. The account 9223372036854775808 is 2^63, one above the
  // largest signed 64-bit number. Unknown keys are ignored at every level, but a repeated key is
  // refused at any depth, even inside an ignored member.
  const DecodeCase cases[] = {
      {"minimal status", R"({"version":2,"requestId":"r","action":"status"})", true},
      {"other versions decode", R"({"version":0,"requestId":"r","action":"status"})", true},
      {"version 255", R"({"version":255,"requestId":"r","action":"status"})", true},
      {"version 256", R"({"version":256,"requestId":"r","action":"status"})", false},
      {"version 300", R"({"version":300,"requestId":"r","action":"status"})", false},
      {"version -1", R"({"version":-1,"requestId":"r","action":"status"})", false},
      {"version 2.0", R"({"version":2.0,"requestId":"r","action":"status"})", false},
      {"version as text", R"({"version":"2","requestId":"r","action":"status"})", false},
      {"missing version", R"({"requestId":"r","action":"status"})", false},
      {"request id a number", R"({"version":2,"requestId":7,"action":"status"})", false},
      {"action capitalised", R"({"version":2,"requestId":"r","action":"Send"})", false},
      {"unknown action", R"({"version":2,"requestId":"r","action":"delete"})", false},
      {"null account is absent", R"({"version":2,"requestId":"r","action":"status","smtpAccountId":null})", true},
      {"account as text", R"({"version":2,"requestId":"r","action":"status","smtpAccountId":"1"})", false},
      {"account beyond 64 bits", R"({"version":2,"requestId":"r","action":"status","smtpAccountId":9223372036854775808})", false},
      {"negative account", R"({"version":2,"requestId":"r","action":"status","smtpAccountId":-4})", true},
      {"messages null", R"({"version":2,"requestId":"r","action":"send","messages":null})", false},
      {"duplicate top-level key", R"({"version":2,"version":2,"requestId":"r","action":"status"})", false},
      {"duplicate key deep down",
       R"({"version":2,"requestId":"r","action":"send","messages":[{"sourceKind":"invoice","sourceId":"1","displayNumber":"1",
          "toEmail":"a@b.c","subject":"s","textBody":"t","htmlBody":"","attachments":[{"path":"p","fileName":"f","fileName":"g","contentType":"c"}]}]})",
       false},
      {"duplicate key in an ignored member", R"({"version":2,"requestId":"r","action":"status","extra":{"a":1,"a":2}})", false},
      {"extra keys anywhere",
       R"({"version":2,"requestId":"r","action":"send","x":1,"messages":[{"sourceKind":"invoice","sourceId":"1","displayNumber":"1",
          "toEmail":"a@b.c","subject":"s","textBody":"t","htmlBody":"","y":[],"attachments":[{"path":"p","fileName":"f","contentType":"c","z":null}]}]})",
       true},
      {"message missing a key",
       R"({"version":2,"requestId":"r","action":"send","messages":[{"sourceKind":"invoice","sourceId":"1","displayNumber":"1",
          "toEmail":"a@b.c","subject":"s","textBody":"t","attachments":[]}]})",
       false},
      {"attachments not a list",
       R"({"version":2,"requestId":"r","action":"send","messages":[{"sourceKind":"invoice","sourceId":"1","displayNumber":"1",
          "toEmail":"a@b.c","subject":"s","textBody":"t","htmlBody":"","attachments":{}}]})",
       false},
      {"top level a list", R"([1,2])", false},
      {"syntax error", R"({"version":2,)", false},
      {"invalid UTF-8", "{\"version\":2,\"requestId\":\"\xff\",\"action\":\"status\"}", false},
  };
  for (const auto& c : cases) {
    auto decoded = decode_request(c.text);
    EXPECT_EQ(decoded.has_value(), c.decodes) << c.name;
    if (!decoded) {
      EXPECT_EQ(decoded.error(), kNotJson) << c.name;
    }
  }
  // Leaving "messages" out gives an empty list, whereas an explicit null is refused in the table
  // above. An account that is not named stays unset.
  auto request = decode_request(R"({"version":2,"requestId":"r","action":"send"})");
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->messages.empty());
  EXPECT_FALSE(request->smtp_account_id);
}

TEST(CarvelloResponse, FileNamesBesideTheRequestAsGiven) {
  // Only the last extension is replaced, so a.b.json keeps its "a.b"; a name without one simply
  // gains the ending. A path with no file name falls back to "request", and a relative path stays
  // relative.
  const std::pair<const char*, const char*> cases[] = {
      {"/t/inv-42.json", "/t/inv-42.response.json"}, {"/t/a.b.json", "/t/a.b.response.json"},
      {"/t/req", "/t/req.response.json"},             {"rel/x.json", "rel/x.response.json"},
      {"x.json", "x.response.json"},                   {"/t/", "/t/request.response.json"},
  };
  for (const auto& [request, response] : cases) EXPECT_EQ(carvello::response_path(request), response) << request;
  // A name that is not valid UTF-8 gets the same fallback, while its folder is kept.
  EXPECT_EQ(carvello::response_path("/t/\xff\xfe.json"), "/t/request.response.json");
}

TEST(CarvelloResponse, ShapesKeepTheirKeysAndOrder) {
  using carvello::IntegrationResponse;
  // Compared as text, not as parsed values, so that a change in key order or a null left out fails
  // the test.
  EXPECT_EQ(IntegrationResponse::error("unknown", "Broken.").to_json().dump(),
            R"({"version":2,"requestId":"unknown","ok":false,"ready":false,"appVersion":"2.3.5","smtpAccounts":[],)"
            R"("selectedSmtpAccountId":null,"smtpAccountName":null,"smtpFromEmail":null,"sentCount":0,"failedCount":0,)"
            R"("failures":[],"message":"Broken."})");
  // The difference from an error: "ok" is true and the known accounts are listed. The chosen id 3
  // is given, but the name and sender stay null as long as the account is not ready.
  EXPECT_EQ(IntegrationResponse::not_ready("r", "No password.", {{3, "Main", "a@b.c"}}, 3).to_json().dump(),
            R"({"version":2,"requestId":"r","ok":true,"ready":false,"appVersion":"2.3.5",)"
            R"("smtpAccounts":[{"id":3,"name":"Main","fromEmail":"a@b.c"}],"selectedSmtpAccountId":3,)"
            R"("smtpAccountName":null,"smtpFromEmail":null,"sentCount":0,"failedCount":0,"failures":[],)"
            R"("message":"No password."})");
}

class CarvelloFiles : public CarvelloTest {};

TEST_F(CarvelloFiles, TheFolderIsPrivateAndChecked) {
  struct stat status {};
  // lstat looks at the entry itself, so a link in the folder's place would not pass for the folder
  // it points to.
  ASSERT_EQ(::lstat((environment().temp_folder / "carvello-quillmarsh").c_str(), &status), 0);
  // The mask leaves just the permission bits; st_mode also holds the file type.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_EQ(root(), std::filesystem::canonical(environment().temp_folder / "carvello-quillmarsh"));

  // A folder others may write to is refused, and nothing is processed or written.
  ::chmod(root().c_str(), 0777);
  // The owner can still write here, so a sound request lies in place and the folder's mode is the
  // only thing to object to.
  auto request = request_file(R"({"version":2,"requestId":"r","action":"status"})");
  auto refused = carvello::process_request(store().database(), request, environment());
  EXPECT_EQ(refused.message,
            "Unable to validate the Carvello integration folder: the folder is writable by other users");
  // The folder is checked before the request is read, so the id "r" in the file never reaches the
  // answer.
  EXPECT_EQ(refused.request_id, "unknown");
  EXPECT_FALSE(carvello::integration_root(environment()));
  ::chmod(root().c_str(), 0700);
  // The check looks at the folder anew on each call: once the mode is back, the same folder is
  // accepted again.
  EXPECT_TRUE(carvello::integration_root(environment()));

  // A folder of another user (only root can hand one over here).
  if (::geteuid() == 0) {
    // The mode is 0700 again at this point, so ownership is the only reason left for refusing.
    ASSERT_EQ(::chown(root().c_str(), 65534, 65534), 0);
    auto foreign = carvello::integration_root(environment());
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), "Unable to validate the Carvello integration folder: the folder belongs to another user");
    ASSERT_EQ(::chown(root().c_str(), 0, 0), 0);
  }
}

TEST_F(CarvelloFiles, AFolderReplacedByALinkIsRefused) {
  TempDir elsewhere;
  auto folder = environment().temp_folder / "carvello-quillmarsh";
  // The real folder has to go first, since a link cannot be created under a name already taken.
  std::filesystem::remove_all(folder);
  // The link leads to an ordinary folder of the same user, so the refusal comes from the link
  // itself and not from its target.
  std::filesystem::create_directory_symlink(elsewhere.path(), folder);
  auto root = carvello::integration_root(environment());
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), "Unable to validate the Carvello integration folder: the folder is a symbolic link");
}

// One request path and the message it must produce. The path comes from a function, because each
// file, link or folder is made in the running fixture just before it is processed.
struct PlaceCase {
  const char* name;
  std::function<std::filesystem::path(CarvelloFiles&)> make;
  const char* message;
};

TEST_F(CarvelloFiles, RequestPlaceKindAndSize) {
  TempDir outside;
  const std::string status = R"({"version":2,"requestId":"r","action":"status"})";
  // Pads with spaces before the closing brace, so the text stays valid JSON at any length. The
  // 47-byte request gets 262,097 spaces to reach 262,144. A size below the request's own length
  // would make the unsigned subtraction wrap.
  auto padded = [&](std::size_t size) {
    std::string text = status;
    text.insert(text.size() - 1, std::string(size - text.size(), ' '));
    return text;
  };
  // The folder and the FIFO have an acceptable name and place, and are refused for not being
  // regular files; opening a FIFO that has no writer would normally block, so this case also shows
  // that the check does not hang. The request of exactly the limit gets past every file check,
  // which is seen from its answer: the ordinary one for a database without accounts.
  const PlaceCase cases[] = {
      {"missing", [](auto& t) { return t.root() / "nope.json"; }, "The Carvello integration request could not be opened."},
      {"outside", [&](auto&) { auto p = outside.path() / "r.json"; write_text(p, status); return p; },
       "The Carvello integration request is outside the approved temporary folder."},
      {"link inside pointing outside",
       [&](auto& t) {
         // The link's own path lies inside the folder, so it is refused only if the path is
         // resolved to its target before the comparison.
         auto target = outside.path() / "real.json";
         write_text(target, status);
         std::filesystem::create_symlink(target, t.root() / "link.json");
         return t.root() / "link.json";
       },
       "The Carvello integration request is outside the approved temporary folder."},
      {"sibling folder with the same prefix",
       [&](auto& t) {
         // This path begins with the same characters as the integration folder's, so a plain text
         // prefix test would take it for inside; whole path components have to be compared.
         auto folder = t.environment().temp_folder / "carvello-quillmarsh-other";
         std::filesystem::create_directories(folder);
         write_text(folder / "r.json", status);
         return folder / "r.json";
       },
       "The Carvello integration request is outside the approved temporary folder."},
      {"upper-case extension", [&](auto& t) { return t.request_file(status, "r.JSON"); },
       "The Carvello integration request is outside the approved temporary folder."},
      {"no extension", [&](auto& t) { return t.request_file(status, "r"); },
       "The Carvello integration request is outside the approved temporary folder."},
      {"a folder named like a request",
       [](auto& t) { std::filesystem::create_directory(t.root() / "d.json"); return t.root() / "d.json"; },
       "The Carvello integration request could not be read."},
      {"a FIFO named like a request",
       [](auto& t) { ::mkfifo((t.root() / "f.json").c_str(), 0600); return t.root() / "f.json"; },
       "The Carvello integration request could not be read."},
      {"one byte too many", [&](auto& t) { return t.request_file(padded(262'145), "big.json"); },
       "The Carvello integration request is too large."},
      {"exactly the limit", [&](auto& t) { return t.request_file(padded(262'144), "edge.json"); },
       "Add and verify an active SMTP account in Quillmarsh."},
  };
  // The cases share one fixture and their files stay in place, so names within the root must
  // differ from case to case.
  for (const auto& c : cases) {
    auto path = c.make(*this);
    auto response = carvello::process_request(store().database(), path, environment());
    EXPECT_EQ(response.message, c.message) << c.name;
  }
}

TEST_F(CarvelloFiles, ResponseReplacesAPlantedLinkInsteadOfWritingThroughIt) {
  TempDir outside;
  auto victim = outside.path() / "victim.txt";
  write_text(victim, "keep me");
  // The temporary name comes from the response's name: inv.response.json is first written as
  // inv.response.response.tmp. With a link already there, an ordinary open for writing would
  // follow it and overwrite the victim file.
  std::filesystem::create_symlink(victim, root() / "inv.response.response.tmp");
  auto written = carvello::write_response(root(), root() / "inv.response.json",
                                          carvello::IntegrationResponse::error("r", "Done."));
  ASSERT_TRUE(written) << written.error();
  // Untouched contents show that the link was replaced and not followed; the next check shows that
  // the temporary name was renamed or removed.
  EXPECT_EQ(read_text(victim), "keep me");
  EXPECT_FALSE(std::filesystem::exists(root() / "inv.response.response.tmp"));
  EXPECT_TRUE(read_text(root() / "inv.response.json").ends_with(R"("message":"Done."})"));
  struct stat status {};
  ASSERT_EQ(::stat((root() / "inv.response.json").c_str(), &status), 0);
  // The response holds account names and addresses, so only its owner may read it.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(CarvelloFiles, NoResponseOutsideTheFolder) {
  TempDir outside;
  // The writer checks the place of the response itself and does not rely on the request having
  // been checked before.
  auto written = carvello::write_response(root(), outside.path() / "r.response.json",
                                          carvello::IntegrationResponse::error("unknown", "Outside."));
  EXPECT_FALSE(written);
  // Nothing at all may appear there, not even a temporary file left from an attempt.
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  // A folder below the integration folder is fine.
  std::filesystem::create_directory(root() / "batch");
  // Being inside means anywhere below the root, not only directly in it.
  EXPECT_TRUE(carvello::write_response(root(), root() / "batch" / "r.response.json",
                                       carvello::IntegrationResponse::error("unknown", "Inside.")));
}

}  // namespace
}  // namespace quillmarsh::test
