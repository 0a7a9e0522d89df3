// Messages per second of a running campaign (delays 0, verification off) through the real worker
// and SMTP transport against a loopback sink, next to a bare libcurl loop to the same sink.
// Target: the campaign at least 0.5 of the loop's rate.
#include <curl/curl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bare_curl.hpp"
#include "fixtures/scripted_smtp_server.hpp"
#include "sending/mailer.hpp"
#include "sending/worker.hpp"
#include "runtime/runtime.hpp"
#include "storage/db.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quillmarsh;


// CPU time of the whole process: the worker, its blocking pool and the sink alike.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool run(db::Connection& c, const std::string& sql) {
  auto done = c.execute(sql);
  if (!done) std::fprintf(stderr, "%s: %s\n", sql.c_str(), done.error().message.c_str());
  return bool(done);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 5000;
  test::ScriptedSmtpServer sink;
  sink.set_recording(false);
  test::TempDir folder;
  auto database = Database::initialize(folder.path() / "data");
  if (!database) {
    std::fprintf(stderr, "%s\n", database.error().c_str());
    return 1;
  }
  const std::string port = std::to_string(sink.port());
  {
    auto c = database->connect();
    if (!c) return 1;
    bool ok = run(*c, "INSERT INTO email_lists (id, name) VALUES (1, 'Readers')") &&
              run(*c, "INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, "
                      "default_limit, is_active, is_verified, verification_recipient) VALUES (1, 'Bench', "
                      "'127.0.0.1', " + port + ", 'none', 'sender', 'news@example.com', 1000000, 1, 1, "
                      "'me@example.com')") &&
              run(*c, "INSERT INTO campaigns (id, name, subject, list_id, status, delay_min_seconds, "
                      "delay_max_seconds, verify_before_send) VALUES (1, 'Bench', 'Hello {{first_name}}', 1, "
                      "'running', 0, 0, 0)") &&
              run(*c, "INSERT INTO campaign_smtp_accounts (campaign_id, smtp_account_id, campaign_limit) "
                      "VALUES (1, 1, 1000000)") &&
              run(*c, "BEGIN") &&
              run(*c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                          std::to_string(count) +
                          ") INSERT INTO contacts (email, first_name, consent_source) "
                          "SELECT 'reader' || i || '@example.org', 'Reader' || i, 'bench' FROM n") &&
              run(*c, "INSERT INTO list_contacts (list_id, contact_id) SELECT 1, id FROM contacts") &&
              run(*c, "INSERT INTO deliveries (campaign_id, contact_id, status) SELECT 1, id, 'pending' FROM contacts") &&
              run(*c, "COMMIT");
    if (!ok) return 1;
  }

  // The real seams, but the password comes from here: the benchmark measures sending, not the keyring.
  worker::Seams seams = worker::real_seams();
  seams.smtp_password = [](std::int64_t) -> Result<std::string> { return std::string("secret"); };

  // The loop submits a message of the campaign's size built the same way.
  models::SmtpAccount account;
  account.host = "127.0.0.1";
  account.port = sink.port();
  account.security = "none";
  account.username = "sender";
  account.from_email = "news@example.com";
  models::MailContent message;
  message.to_email = "reader1@example.org";
  message.subject = "Hello Reader1";
  message.text_body = "Hello";
  message.message_id = "quillmarsh.c1.d1.bench@example.com";
  const auto prepared = mailer::prepare_message(account, message);
  if (!prepared) return 1;
  const std::string url = bench::sink_url(sink.port());
  int failures = 0;
  double loop_seconds = 0, loop_cpu = 0;
  // Half the loop runs before the campaign and half after, so a machine that speeds up or slows
  // down during the run weighs on both alike.
  auto run_loop = [&](int n) {
    const auto start = Clock::now();
    const double cpu = process_cpu_seconds();
    for (int i = 0; i < n; ++i) failures += !bench::curl_once(url, prepared->data, "<news@example.com>", "<reader@example.org>");
    loop_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    loop_cpu += process_cpu_seconds() - cpu;
  };
  run_loop(count / 2);

  runtime::Runtime runtime;
  const auto campaign_start = Clock::now();
  const double campaign_cpu_start = process_cpu_seconds();
  auto finished = runtime.block_on(worker::run_campaign(runtime, *database, 1, seams));
  const double campaign_seconds = std::chrono::duration<double>(Clock::now() - campaign_start).count();
  const double campaign_cpu = process_cpu_seconds() - campaign_cpu_start;
  if (!finished) {
    std::fprintf(stderr, "%s\n", finished.error().c_str());
    return 1;
  }
  std::int64_t successful = 0;
  {
    auto c = database->connect();
    auto s = c->prepare("SELECT count(*) AS n FROM deliveries WHERE status = 'successful'");
    if (s && s->step().value_or(false)) successful = s->get_int("n");
  }
  run_loop(count - count / 2);

  const double campaign_rate = successful / campaign_seconds;
  const double loop_rate = count / loop_seconds;
  std::printf("recipients:        %d (%lld successful)\n", count, static_cast<long long>(successful));
  std::printf("campaign worker:   %.0f messages/s\n", campaign_rate);
  std::printf("libcurl loop:      %.0f messages/s\n", loop_rate);
  std::printf("ratio:             %.2f (target >= 0.50)\n", campaign_rate / loop_rate);
  std::printf("CPU (with the sink): %.0f us per message in the campaign, %.0f us in the loop\n",
              campaign_cpu * 1e6 / count, loop_cpu * 1e6 / count);
  std::printf("loop failures:     %d\n", failures);
  return successful == count && failures == 0 ? 0 : 1;
}
