// What a message of 100,000 MIME parts and one with a 50 MiB header cost this program in a pass that
// stores each, in Dovecot over implicit TLS: the program's CPU time and its peak resident memory above
// what it held before the pass (the session process that parses the message and Dovecot are processes
// of their own, so neither counts), beside a pass over a plain 5 KB message in the same run.
// Targets: each of the two under 1 s of CPU and under 50 MB.
// Usage: bench_imap_large_messages [parts] [header MiB] (default 100000 and 50).
// Exits non-zero when a pass fails or does not store its message as expected.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "bench_support.hpp"
#include "fixtures/dovecot_server.hpp"
#include "fixtures/memory_secret_backend.hpp"
#include "fixtures/test_certificates.hpp"
#include "inbox/sync.hpp"
#include "storage/secrets.hpp"

using namespace quillmarsh;

namespace {

std::string many_parts(int count) {
  std::string parts = "From: parts@example.com\r\nSubject: Parts\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                      "--b\r\nContent-Type: text/plain\r\n\r\nThe text of many parts.\r\n";
  for (int i = 0; i < count; ++i) parts += "--b\r\nContent-Type: application/octet-stream\r\n\r\nx\r\n";
  return parts + "--b--\r\n";
}

std::string huge_header(std::size_t mib) {
  std::string header = "From: header@example.com\r\nSubject: Header\r\n";
  const std::string filler = "X-Filler: " + std::string(1000, 'h') + "\r\n";
  while (header.size() < (mib << 20)) header += filler;
  return header + "\r\nThe text under a huge header.\r\n";
}

std::string plain() {
  std::string body;
  while (body.size() < 4800) body += "A line of a message that is about five kilobytes long.\r\n";
  return "From: plain@example.com\r\nSubject: Plain\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

double cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct Cost {
  double cpu_ms = 0;
  double peak_mb = 0;
  bool ok = false;
};

Cost pass(const Database& database, std::int64_t account_id) {
  malloc_trim(0);  // what earlier work freed is not there for the pass to reuse unseen
  const double before_mb = bench::peak_resident_mb(true);
  const double before_cpu = cpu_ms();
  auto outcome = imap_client::sync_imap_accounts_for_database(database, account_id);
  Cost cost{cpu_ms() - before_cpu, bench::peak_resident_mb(false) - before_mb, false};
  if (!outcome) std::printf("the pass of account %lld failed: %s\n", static_cast<long long>(account_id), outcome.error().c_str());
  cost.ok = outcome && outcome->failed_accounts == 0 && outcome->messages_received == 1;
  return cost;
}

std::string mb(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", value);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int part_count = argc > 1 ? std::atoi(argv[1]) : 100'000;
  const std::size_t header_mib = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 50;
  // The messages made here stay out of the heap the passes are measured in.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  test::TestCertificates ca;
  setenv("QUILLMARSH_IMAP_CA_FILE", ca.ca_file().c_str(), 1);
  const char* users[] = {"plain", "parts", "header"};
  test::DovecotServer dovecot(ca.issue("localhost", {"DNS:localhost"}),
                              {{users[0], "secret"}, {users[1], "secret"}, {users[2], "secret"}});
  if (!dovecot.ok()) {
    std::printf("Dovecot did not start\n%s", dovecot.log().c_str());
    return 1;
  }
  if (!dovecot.deliver(users[0], plain()) || !dovecot.deliver(users[1], many_parts(part_count)) ||
      !dovecot.deliver(users[2], huge_header(header_mib))) {
    std::printf("Dovecot did not take the messages\n%s", dovecot.log().c_str());
    return 1;
  }
  bench::BenchStore store;
  if (!store.ok()) return 1;
  secrets::replace_process_store_for_tests(std::make_shared<test::MemorySecretBackend>());
  {
    auto c = store.database().connect();
    for (int id = 1; id <= 3; ++id) {
      const std::string user = users[id - 1];
      if (!bench::run(*c, "INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, "
                          "verification_recipient) VALUES (" + std::to_string(id) + ", '" + user +
                              "', '127.0.0.1', 25, 'none', '" + user + "', '" + user + "@localhost', 'me@example.com');"
                              "INSERT INTO imap_accounts (smtp_account_id, host, port, security, username) VALUES (" +
                              std::to_string(id) + ", 'localhost', " + std::to_string(dovecot.tls_port()) + ", 'tls', '" +
                              user + "')")) {
        return 1;
      }
      (void)secrets::set_smtp_password(id, "secret");
    }
  }

  const Cost yardstick = pass(store.database(), 1);
  const Cost parts = pass(store.database(), 2);
  const Cost header = pass(store.database(), 3);
  bool stored = yardstick.ok && parts.ok && header.ok;
  {
    auto c = store.database().connect();
    auto check = c->prepare(
        "SELECT (SELECT count(*) FROM incoming_attachments a JOIN incoming_emails e ON e.id = a.incoming_email_id "
        "WHERE e.smtp_account_id = 2), (SELECT text_body FROM incoming_emails WHERE smtp_account_id = 2), "
        "(SELECT text_body FROM incoming_emails WHERE smtp_account_id = 3)");
    if (!check || !check->step().value_or(false)) return 1;
    std::printf("stored: %lld attachments of the many-part message; texts \"%s\", \"%s\"\n",
                static_cast<long long>(check->get_int_at(0)), check->get_text_at(1).c_str(), check->get_text_at(2).c_str());
    stored = stored && check->get_text_at(1) == "The text of many parts." &&
             check->get_text_at(2).starts_with("The text under a huge header.");
  }
  const std::string per_plain = " (a 5 KB message)";
  bool met = true;
  const std::string parts_name = std::to_string(part_count) + " parts";
  const std::string header_name = "a " + std::to_string(header_mib) + " MiB header";
  for (const auto& [name, cost] : {std::pair{parts_name, parts}, std::pair{header_name, header}}) {
    met = bench::row("IMAP pass, message of " + name + ": program CPU", bench::ms(cost.cpu_ms),
                     bench::ms(yardstick.cpu_ms) + per_plain, cost.cpu_ms / std::max(yardstick.cpu_ms, 0.1),
                     "under 1000 ms", cost.cpu_ms < 1000) &&
          met;
    met = bench::row("IMAP pass, message of " + name + ": program peak memory", mb(cost.peak_mb),
                     mb(yardstick.peak_mb) + per_plain, cost.peak_mb / std::max(yardstick.peak_mb, 0.1),
                     "under 50 MB", cost.peak_mb < 50) &&
          met;
  }
  if (!stored) {
    std::printf("failed: a pass did not store its message as expected\n");
    return 1;
  }
  return met ? 0 : 2;
}
