// Sending accounts in and out as CSV files.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "commands/accounts/smtp_csv.hpp"
#include "smtp_accounts/smtp_fixture.hpp"
#include "test_support/expected.hpp"
#include "test_support/file_probe.hpp"

namespace quillmarsh::test {
namespace {

using commands::export_smtp_accounts;
using commands::import_smtp_accounts;

// The first message of an import that gets past its headers, even when the file has no rows.
const std::string kOpening = "Imported accounts remain unavailable for campaigns until verification is completed.";

using test::read_all;

class SmtpCsv : public SmtpAccountsTest {
 protected:
  // Gives one text for all accounts, in the order of their ids and separated by semicolons. The
  // columns are joined with ||, where a single null makes the whole row null and group_concat then
  // skips it, so a column that may be null needs IFNULL.
  std::string rows(const std::string& columns) {
    return scalar("SELECT group_concat(" + columns + ", ';') FROM (SELECT * FROM smtp_accounts ORDER BY id)");
  }
};

TEST_F(SmtpCsv, ImportsRowsByTheirRulesAndCountsTheRefused) {
  // The headers mix blanks, capitals and an unknown column, which is ignored. Rows may end early;
  // the missing cells then count as empty. That suits row One, which takes the defaults, but
  // leaves row Short without a port.
  const std::string file =
      " NAME ,Host,port,USERNAME,password,from_email,security,default_limit,verification_recipient,provider,extra,"
      "reply_to_email\n"
      "One,smtp.example.com,-25,u1,  spaced pass  ,One@Example.COM,,,,,x,\n"
      "Two,h,70000,u2,p,two@example.com,SSL,0,Check@Example.com,google,,Replies@Example.com\n"
      "Three,h,25a,u3,p,three@example.com\n"
      "Four,h,+,u4,p,four@example.com\n"
      "Five,h,587,u5,p,not-an-address\n"
      "Six,h,587,u6,p,six@example.com,,abc,,,,bad@\n"
      "Seven,h,587,u7,p,seven@example.com,,-3\n"
      "Short,h\n";
  auto result = import_smtp_accounts(database(), {"accounts.csv", file});
  ASSERT_TRUE(result.has_value()) << result.error();
  // One, Two and Seven go in, and the other five are refused one by one without stopping the
  // import. Row numbers include the header as row 1, so Three is reported as row 4.
  EXPECT_EQ(result->imported, 3u);
  EXPECT_EQ(result->invalid, 5u);
  EXPECT_EQ(result->updated + result->duplicates + result->skipped + result->risky, 0u);
  EXPECT_EQ(result->messages, (std::vector<std::string>{kOpening, "Row 4: Enter a valid SMTP port.",
                                                        "Row 5: Enter a valid SMTP port.",
                                                        "Row 6: Enter a valid From email address.",
                                                        "Row 7: Enter a valid Reply-To email address.",
                                                        "Row 9: Enter a valid SMTP port."}));
  // An empty limit becomes 500, while 0 and -3 are raised to 1. An empty security becomes
  // starttls, and SSL is kept as typed. Without a recipient of its own, a row uses its sender
  // address. Ports need only be whole numbers here, so -25 and 70000 pass where 25a and + do not.
  EXPECT_EQ(rows("name || '|' || provider || '|' || port || '|' || security || '|' || from_email || '|' || "
                 "verification_recipient || '|' || default_limit || '|' || reply_to_email || '|' || is_verified || "
                 "'|' || is_active || '|' || IFNULL(verification_code_hash, 'none')"),
            "One|custom|-25|starttls|one@example.com|one@example.com|500||0|1|none;"
            "Two|google|70000|SSL|two@example.com|check@example.com|1|replies@example.com|0|1|none;"
            "Seven|custom|587|starttls|seven@example.com|seven@example.com|1||0|1|none");
  // The password as typed, blanks and all, and only in the credential store.
  const auto first = std::stoll(scalar("SELECT min(id) FROM smtp_accounts"));
  // Other cells are trimmed, but blanks may belong to a password.
  EXPECT_EQ(stored_password(first), "  spaced pass  ");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM smtp_accounts WHERE name || host || username || from_email LIKE '%spaced%'"),
            "0");
}

TEST_F(SmtpCsv, SeparatorHeaderAndWholeFileFailures) {
  // The file name decides the separator: a .txt ending, in capitals or not, means pipes.
  auto pipes = import_smtp_accounts(database(), {"ACCOUNTS.TXT", "name|host|port|username|password|from_email\n"
                                                                 "P|h|25|u|p|p@example.com\n"});
  ASSERT_TRUE(pipes.has_value()) << pipes.error();
  EXPECT_EQ(pipes->imported, 1u);
  // Only the last ending counts. This file is read with commas, so its whole header is a single
  // column and the name column is the first one missed.
  auto commas_in_txt_name = import_smtp_accounts(database(), {"a.txt.csv", "name|host|port|username|password|from_email\n"});
  EXPECT_EQ(error_of(commas_in_txt_name), "The SMTP import is missing the name column.");
  // A name without an ending also means commas, and a header without rows is a success that
  // imports nothing.
  auto header_only = import_smtp_accounts(database(), {"a", "name,host,port,username,password,from_email\r\n"});
  ASSERT_TRUE(header_only.has_value());
  EXPECT_EQ(header_only->imported, 0u);
  EXPECT_EQ(header_only->invalid, 0u);
  EXPECT_EQ(header_only->messages, std::vector<std::string>{kOpening});
  EXPECT_EQ(error_of(import_smtp_accounts(database(), {"a.csv", "name,host,username,password,from_email\n"})),
            "The SMTP import is missing the port column.");
  // The quote is never closed, so the header itself cannot be read and the import fails as a
  // whole.
  EXPECT_TRUE(error_of(import_smtp_accounts(database(), {"a.csv", "\"name,host\n"}))
                  .starts_with("Unable to read SMTP import headers: "));
  // The same fault in a later row costs only that row: it counts as one invalid, and Q before it
  // stays. Its message comes from the CSV reader and so has no row number in front.
  auto unclosed = import_smtp_accounts(database(), {"a.csv", "name,host,port,username,password,from_email\n"
                                                             "Q,h,25,u,p,q@example.com\n"
                                                             "\"broken,h,25,u,p,b@example.com\n"});
  ASSERT_TRUE(unclosed.has_value()) << unclosed.error();
  EXPECT_EQ(unclosed->imported, 1u);
  EXPECT_EQ(unclosed->invalid, 1u);
  ASSERT_EQ(unclosed->messages.size(), 2u);
  EXPECT_FALSE(unclosed->messages[1].starts_with("Row ")) << unclosed->messages[1];
  // The two accounts are P and Q.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM smtp_accounts"), "2");

  // A store that refuses the password ends the import; the rows before it stay, its own goes.
  backend->fail_with(MemorySecretBackend::Failure::locked);
  const std::string locked = error_of(import_smtp_accounts(database(), {"a.csv", "name,host,port,username,password,"
                                                                                 "from_email\nR,h,25,u,p,r@example.com\n"}));
  EXPECT_TRUE(locked.starts_with("Unable to protect the SMTP password: ")) << locked;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM smtp_accounts"), "2");
}

TEST_F(SmtpCsv, AnExportHasThirteenColumnsNoPasswordsAndImportsBackAsUnverifiedCopies) {
  const auto id = insert_account("=SUM(A1)", true);
  // The values test the format: a negative port, and a sender name with a comma and quotes that
  // must be quoted in the file. The early creation time puts this account second in the export,
  // which lists the newest first.
  exec("UPDATE smtp_accounts SET port = -25, from_name = 'Ops, \"Night\"', reply_to_email = 'r@example.com', "
       "created_at = '2026-01-01 00:00:00' WHERE id = " + std::to_string(id));
  ASSERT_TRUE(secrets::set_smtp_password(id, "never-exported"));
  // The two quotes are one in the stored name, as the check after the import shows. The export
  // puts a quote in front of a name that starts with = or with a quote, giving '=SUM(A1) and
  // ''quoted; the import takes one off, so both names come back unchanged.
  insert_account("''quoted", false);

  std::filesystem::create_directories(folder() / "chosen");
  // The path has no ending, so .csv is added; the folder has to exist already.
  auto written = export_smtp_accounts(database(), (folder() / "chosen" / "accounts").string());
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(*written, (folder() / "chosen" / "accounts.csv").string());
  const std::string text = read_all(*written);
  EXPECT_EQ(text,
            "name,provider,host,port,security,username,password,from_email,reply_to_email,from_name,"
            "verification_recipient,default_limit,is_verified\n"
            "''quoted,custom,127.0.0.1,25,none,u,,a@example.com,,,me@example.com,500,false\n"
            "'=SUM(A1),custom,127.0.0.1,-25,none,u,,a@example.com,r@example.com,\"Ops, \"\"Night\"\"\","
            "me@example.com,500,true\n");
  EXPECT_EQ(text.find("never-exported"), std::string::npos);

  auto imported = import_smtp_accounts(database(), {"accounts.csv", text});
  ASSERT_TRUE(imported.has_value()) << imported.error();
  EXPECT_EQ(imported->imported, 2u);
  // The originals come first by id, then the copies in the order of the file. The file says true
  // for =SUM(A1), yet its copy is unverified: the import does not take that column's word.
  EXPECT_EQ(rows("name || '|' || port || '|' || from_name || '|' || reply_to_email || '|' || is_verified"),
            "=SUM(A1)|-25|Ops, \"Night\"|r@example.com|1;'quoted|25|||0;"
            "'quoted|25|||0;=SUM(A1)|-25|Ops, \"Night\"|r@example.com|0");
  const auto copy = std::stoll(scalar("SELECT max(id) FROM smtp_accounts"));
  EXPECT_EQ(stored_password(copy), "");

  auto by_default = export_smtp_accounts(database(), std::nullopt);
  ASSERT_TRUE(by_default.has_value()) << by_default.error();
  const std::filesystem::path path = *by_default;
  EXPECT_EQ(path.parent_path(), folder() / "exports");
  // The name holds the time of the export, so only its length can be compared.
  EXPECT_EQ(path.filename().string().size(), std::string("smtp-accounts-20260101-000000.csv").size());
  // A chosen folder that is missing is refused, not created.
  EXPECT_EQ(error_of(export_smtp_accounts(database(), (folder() / "gone" / "x.csv").string())),
            "The selected export folder no longer exists.");
}

}  // namespace
}  // namespace quillmarsh::test
