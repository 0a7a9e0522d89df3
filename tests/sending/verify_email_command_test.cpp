// verify_email through the headless command host, resolving against dnsmasq on loopback.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fixtures/dnsmasq_server.hpp"
#include "test_support/temp_dir.hpp"
#include "test_paths.hpp"

namespace {

using quillmarsh::test::DnsmasqServer;
using quillmarsh::test::DnsRecords;
using quillmarsh::test::TempDir;

// Answers by id, from one run of the host with these command lines.
std::map<int, nlohmann::json> run_host(const std::string& dns_servers, const std::string& input, std::string& err) {
  TempDir scratch;
  const auto in = scratch.path() / "in.jsonl";
  std::ofstream(in) << input;
  const std::string command = "XDG_DATA_HOME='" + (scratch.path() / "data").string() + "' QUILLMARSH_DNS_SERVERS='" +
                              dns_servers + "' '" QUILLMARSH_BINARY_DIR "/quillmarsh-command-host' < '" + in.string() +
                              "' > '" + (scratch.path() / "out").string() + "' 2> '" + (scratch.path() / "err").string() +
                              "'";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream err_in(scratch.path() / "err");
  std::stringstream err_text;
  err_text << err_in.rdbuf();
  err = err_text.str();
  std::map<int, nlohmann::json> answers;
  std::ifstream out(scratch.path() / "out");
  for (std::string line; std::getline(out, line);) {
    auto answer = nlohmann::json::parse(line, nullptr, false);
    if (answer.is_object() && answer.contains("id")) answers[answer["id"].get<int>()] = answer;
  }
  return answers;
}

TEST(VerifyEmailCommand, AnswersValidRiskyAndInvalidThroughTheHost) {
  DnsRecords records;
  records.mx = {{"mail.test", "mx.mail.test", 10}};
  records.hosts = {{"nomx.test", "127.0.0.1"}};
  DnsmasqServer dns(records);
  ASSERT_TRUE(dns.ok());
  std::string err;
  const auto answers = run_host(dns.address(),
                                R"({"id":1,"cmd":"verify_email","args":{"email":"  Ada@Mail.TEST "}})"
                                "\n"
                                R"({"id":2,"cmd":"verify_email","args":{"email":"ada@nomx.test"}})"
                                "\n"
                                R"({"id":3,"cmd":"verify_email","args":{"email":"ada@gone.test"}})"
                                "\n"
                                R"({"id":4,"cmd":"verify_email","args":{"email":""}})"
                                "\n"
                                R"({"id":5,"cmd":"verify_email","args":{"email":"Ada <ada@mail.test>"}})"
                                "\n"
                                R"({"id":6,"cmd":"verify_email","args":{}})"
                                "\n"
                                R"({"id":7,"cmd":"verify_email","args":{"email":7}})"
                                "\n",
                                err);
  ASSERT_EQ(answers.size(), 7u) << err;
  EXPECT_EQ(answers.at(1)["ok"], nlohmann::json::parse(R"({"email":"ada@mail.test","status":"valid",
      "detail":"Syntax is valid and the domain publishes an MX record.","syntaxValid":true,"domainHasMx":true})"));
  EXPECT_EQ(answers.at(2)["ok"], nlohmann::json::parse(R"({"email":"ada@nomx.test","status":"risky",
      "detail":"The DNS lookup was inconclusive: DNS server returned answer with no data","syntaxValid":true,
      "domainHasMx":null})"));
  EXPECT_EQ(answers.at(3)["ok"], nlohmann::json::parse(R"({"email":"ada@gone.test","status":"risky",
      "detail":"The DNS lookup was inconclusive: Domain name not found","syntaxValid":true,"domainHasMx":null})"));
  EXPECT_EQ(answers.at(4)["ok"], nlohmann::json::parse(R"({"email":"","status":"invalid",
      "detail":"The email address syntax is invalid.","syntaxValid":false,"domainHasMx":null})"));
  EXPECT_EQ(answers.at(5)["ok"]["status"], "invalid");
  EXPECT_TRUE(answers.at(6).contains("error"));
  EXPECT_NE(answers.at(6)["error"].get<std::string>().find("email"), std::string::npos);
  EXPECT_TRUE(answers.at(7).contains("error"));
}

TEST(VerifyEmailCommand, ANonLoopbackServerOverrideIsRefused) {
  std::string err;
  const auto answers =
      run_host("192.0.2.1:53", R"({"id":1,"cmd":"verify_email","args":{"email":"ada@example.com"}})" "\n", err);
  ASSERT_EQ(answers.size(), 1u) << err;
  EXPECT_EQ(answers.at(1)["ok"]["status"], "risky");
  EXPECT_EQ(answers.at(1)["ok"]["detail"],
            "DNS verification could not start: the DNS server 192.0.2.1:53 is not a loopback address");
}

}  // namespace
