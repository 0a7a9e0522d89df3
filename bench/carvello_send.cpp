// One invoicing-app request of 100 messages with a 1 MiB PDF each through process_request against
// a loopback SMTP sink, next to a bare libcurl loop submitting the same prepared messages in the
// same run (three rounds, the median ratio); then the peak resident memory of a request of four
// messages with 25 MiB of PDF attachments each. Targets: at least 0.6 of the loop's rate; peak
// resident memory under 250 MB.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bare_curl.hpp"
#include "family/carvello_integration.hpp"
#include "fixtures/memory_secret_backend.hpp"
#include "fixtures/scripted_smtp_server.hpp"
#include "storage/db.hpp"
#include "storage/secrets.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace quillmarsh;

double peak_resident_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

void write_pdf(const std::filesystem::path& path, std::size_t size) {
  std::string bytes = "%PDF-1.7\n";
  bytes.resize(size, 'x');
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

json message(int index, std::vector<std::filesystem::path> files) {
  json attachments = json::array();
  for (const auto& file : files) {
    attachments.push_back({{"path", file.string()}, {"fileName", file.filename().string()}, {"contentType", "application/pdf"}});
  }
  return {{"sourceKind", "invoice"},
          {"sourceId", "INV-" + std::to_string(index)},
          {"displayNumber", "INV-" + std::to_string(index)},
          {"toEmail", "customer@example.com"},
          {"subject", "Invoice " + std::to_string(index)},
          {"textBody", "Please find your invoice attached."},
          {"htmlBody", "<p>Please find your invoice attached.</p>"},
          {"attachments", std::move(attachments)}};
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100;
  // "rate" as the second argument leaves the memory part out (for profiling the send path).
  const bool memory_part = !(argc > 2 && std::string(argv[2]) == "rate");
  char pattern[] = "/tmp/quillmarsh-bench-XXXXXX";
  const std::filesystem::path work = mkdtemp(pattern);
  carvello::Environment environment;
  environment.temp_folder = work;
  auto root = carvello::integration_root(environment);
  auto database = Database::initialize(work / "data");
  if (!root || !database) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  test::ScriptedSmtpServer sink;
  sink.set_recording(false);
  auto keyring = std::make_shared<test::MemorySecretBackend>();
  secrets::replace_process_store_for_tests(keyring);
  {
    auto connection = database->connect();
    (void)connection->execute(
        "INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, verification_recipient, "
        "default_limit, is_active, is_verified) VALUES (1, 'Billing', '127.0.0.1', " + std::to_string(sink.port()) +
        ", 'none', 'sender', 'billing@example.com', 'me@example.com', 100000000, 1, 1)");
  }
  keyring->put(std::string(secrets::kSmtpService), "smtp-account-1", "secret");
  auto run = [&](const json& messages, const std::string& name) {
    json request{{"version", 2}, {"requestId", name}, {"action", "send"}, {"messages", messages}};
    std::ofstream(*root / (name + ".json")) << request.dump();
    return carvello::process_request(*database, *root / (name + ".json"), environment);
  };

  // Memory first, while nothing else has been held: four messages of 25 MiB each.
  json large = json::array();
  for (int i = 0; memory_part && i < 4; ++i) {
    std::vector<std::filesystem::path> files;
    for (int f = 0; f < 2; ++f) {
      files.push_back(*root / ("large-" + std::to_string(i) + "-" + std::to_string(f) + ".pdf"));
      write_pdf(files.back(), 25 * 1024 * 1024 / 2);
    }
    large.push_back(message(i, files));
  }
  const double before = peak_resident_mb();
  auto big = memory_part ? run(large, "large") : carvello::IntegrationResponse{};
  const double peak = peak_resident_mb();
  for (int i = 0; memory_part && i < 4; ++i) {
    for (int f = 0; f < 2; ++f) std::filesystem::remove(*root / ("large-" + std::to_string(i) + "-" + std::to_string(f) + ".pdf"));
  }

  json messages = json::array();
  for (int i = 0; i < count; ++i) {
    auto file = *root / ("doc-" + std::to_string(i) + ".pdf");
    write_pdf(file, 1024 * 1024);
    messages.push_back(message(i, {file}));
  }
  (void)run(json::array({messages[0]}), "warm-up");

  // The bare loop submits the bytes send_mail builds for the same messages.
  models::SmtpAccount account;
  account.host = "127.0.0.1";
  account.port = sink.port();
  account.security = "none";
  account.username = "sender";
  account.from_email = "billing@example.com";
  std::vector<std::string> prepared;
  for (int i = 0; i < count; ++i) {
    models::MailContent content;
    content.to_email = "customer@example.com";
    content.subject = "Invoice " + std::to_string(i);
    content.text_body = "Please find your invoice attached.";
    content.html_body = "<p>Please find your invoice attached.</p>";
    std::ifstream in(*root / ("doc-" + std::to_string(i) + ".pdf"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    content.attachments.push_back({"doc.pdf", "application/pdf", std::vector<unsigned char>(bytes.begin(), bytes.end())});
    auto message = mailer::prepare_message(account, content);
    if (!message) return 1;
    prepared.push_back(std::move(message->data));
  }
  const std::string url = bench::sink_url(sink.port());
  int loop_failures = 0;
  // Rounds of the request beside the loop, each request under an id of its own (a request sent
  // again would send nothing); the ratio is the median round's.
  constexpr int kRounds = 3;
  std::printf("messages:             %d with a 1 MiB PDF each, %d rounds\n", count, kRounds);
  bool all_sent = true;
  std::vector<double> ratios;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    auto sent = run(messages, "rate-" + std::to_string(round));
    const double integration_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    all_sent = all_sent && sent.sent_count == count;
    start = Clock::now();
    for (const auto& data : prepared) loop_failures += !bench::curl_once(url, data, "<billing@example.com>", "<customer@example.com>");
    const double loop_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double integration_rate = count / integration_seconds;
    const double loop_rate = count / loop_seconds;
    std::printf("integration request:  %.1f messages/s (sent %lld, %s)\n", integration_rate,
                static_cast<long long>(sent.sent_count), sent.message.c_str());
    std::printf("libcurl loop:         %.1f messages/s\n", loop_rate);
    ratios.push_back(integration_rate / loop_rate);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("libcurl loop failures: %d\n", loop_failures);
  std::printf("ratio:                %.2f (target >= 0.60)\n", ratios[ratios.size() / 2]);
  std::printf("4 x 25 MiB request:   sent %lld; peak resident %.0f MB (%.0f MB before; target < 250 MB)\n",
              static_cast<long long>(big.sent_count), peak, before);
  std::filesystem::remove_all(work);
  const bool ok = all_sent && (!memory_part || big.sent_count == 4) && loop_failures == 0;
  return ok ? 0 : 1;
}
