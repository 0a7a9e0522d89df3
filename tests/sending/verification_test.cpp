#include "sending/verification.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "fixtures/dnsmasq_server.hpp"

namespace {

using namespace quillmarsh;
using verification::ResolverOptions;
using verification::verify_email_address;

test::DnsRecords records() {
  test::DnsRecords r;
  r.mx = {{"mail.test", "mx1.mail.test", 10}, {"mail.test", "mx2.mail.test", 20}, {"single", "mx.single", 5}};
  r.hosts = {{"nomx.test", "127.0.0.1"}};
  r.local_domains = {"test", "single"};
  return r;
}

ResolverOptions at(const std::string& server) {
  ResolverOptions o;
  o.servers = {server};
  return o;
}

TEST(Verification, StatusesAndDetailsAgainstARealServer) {
  test::DnsmasqServer dns(records());
  ASSERT_TRUE(dns.ok());
  const auto options = at(dns.address());
  struct Case {
    std::string address, email, status, detail;
    bool syntax;
    std::optional<bool> mx;
  };
  const Case cases[] = {
      {"  Ada@MAIL.test ", "ada@mail.test", "valid", "Syntax is valid and the domain publishes an MX record.", true, true},
      {"x@single", "x@single", "valid", "Syntax is valid and the domain publishes an MX record.", true, true},
      {"x@nomx.test", "x@nomx.test", "risky", "The DNS lookup was inconclusive: ", true, std::nullopt},
      {"x@missing.test", "x@missing.test", "risky", "The DNS lookup was inconclusive: ", true, std::nullopt},
      {"x@[127.0.0.1]", "x@[127.0.0.1]", "risky", "The DNS lookup was inconclusive: ", true, std::nullopt},
      {"Ada <ada@mail.test>", "ada <ada@mail.test>", "invalid", "The email address syntax is invalid.", false,
       std::nullopt},
      {"", "", "invalid", "The email address syntax is invalid.", false, std::nullopt},
      {"no-at-sign", "no-at-sign", "invalid", "The email address syntax is invalid.", false, std::nullopt},
      {"@mail.test", "@mail.test", "invalid", "The email address syntax is invalid.", false, std::nullopt},
      {"x@", "x@", "invalid", "The email address syntax is invalid.", false, std::nullopt},
      {"ÅSA@MAIL.TEST", "åsa@mail.test", "valid", "Syntax is valid and the domain publishes an MX record.", true, true},
  };
  for (const Case& c : cases) {
    const auto r = verify_email_address(c.address, options);
    EXPECT_EQ(r.email, c.email) << c.address;
    EXPECT_EQ(r.status, c.status) << c.address << ": " << r.detail;
    EXPECT_TRUE(r.detail.starts_with(c.detail)) << c.address << ": " << r.detail;
    EXPECT_EQ(r.syntax_valid, c.syntax) << c.address;
    EXPECT_EQ(r.domain_has_mx, c.mx) << c.address;
  }
  // The reasons name the negative answers.
  EXPECT_EQ(verify_email_address("x@missing.test", options).detail,
            "The DNS lookup was inconclusive: Domain name not found");
  EXPECT_EQ(verify_email_address("x@nomx.test", options).detail,
            "The DNS lookup was inconclusive: DNS server returned answer with no data");
}

TEST(Verification, AStalledServerIsRiskyWithinTheExplicitTimeOut) {
  test::SilentDnsServer silent;
  ResolverOptions options = at(silent.address());
  options.timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  const auto r = verify_email_address("ada@mail.test", options);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, "risky");
  EXPECT_EQ(r.detail, "The DNS lookup was inconclusive: Timeout while contacting DNS servers");
  EXPECT_EQ(r.domain_has_mx, std::nullopt);
  // 300 ms, then 600 ms for the second try.
  EXPECT_LT(took, std::chrono::seconds(3));

  // The application's own bound: 3 s and 6 s, never c-ares' default of over a minute.
  const auto defaults = ResolverOptions{};
  EXPECT_EQ(defaults.timeout, std::chrono::milliseconds(3000));
  EXPECT_EQ(defaults.tries, 2);
}

TEST(Verification, OnlyLoopbackServersMayBeNamed) {
  const auto r = verify_email_address("ada@example.com", at("192.0.2.1:53"));
  EXPECT_EQ(r.status, "risky");
  EXPECT_EQ(r.detail, "DNS verification could not start: the DNS server 192.0.2.1:53 is not a loopback address");
  EXPECT_TRUE(r.syntax_valid);
  EXPECT_TRUE(verification::check_loopback_servers({"127.0.0.1:5353", "[::1]:53", "127.0.0.2", "::1"}).has_value());
  for (const char* bad : {"10.0.0.1", "[2001:db8::1]:53", "localhost:53", "8.8.8.8:53"}) {
    EXPECT_FALSE(verification::check_loopback_servers({bad}).has_value()) << bad;
  }
}

}  // namespace
