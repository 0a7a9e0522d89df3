// Messages per second through mailer::send_mail against a loopback SMTP sink, next to a minimal
// libcurl loop (fresh handle and connection per message, the same sink, the same run).
// Target: send_mail at least 0.8 of the loop's rate.
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bare_curl.hpp"
#include "fixtures/scripted_smtp_server.hpp"
#include "sending/mailer.hpp"

namespace {

using Clock = std::chrono::steady_clock;


// CPU time of the calling thread (the client side only; the sink runs on its own threads).
double thread_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double rate(int count, Clock::duration took) {
  return count / std::chrono::duration<double>(took).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  quillmarsh::test::ScriptedSmtpServer sink;
  sink.set_recording(false);

  quillmarsh::models::SmtpAccount account;
  account.host = "127.0.0.1";
  account.port = sink.port();
  account.security = "none";
  account.username = "sender";
  account.from_email = "sender@example.com";
  account.from_name = "Quillmarsh Bench";
  quillmarsh::models::MailContent message;
  message.to_email = "ada@example.org";
  message.to_name = "Ada Lovelace";
  message.subject = "Monthly update for Ada";
  message.text_body = std::string(1500, 't');
  message.html_body = "<p>" + std::string(3000, 'h') + "</p>";
  message.message_id = "quillmarsh.c1.d1.bench@example.com";

  // The loop submits the bytes send_mail builds, so both move the same message.
  const auto prepared = quillmarsh::mailer::prepare_message(account, message);
  if (!prepared) {
    std::fprintf(stderr, "%s\n", prepared.error().message.c_str());
    return 1;
  }
  const std::string url = bench::sink_url(sink.port());

  for (int i = 0; i < 20; ++i) {  // warm-up
    bench::curl_once(url, prepared->data, "<sender@example.com>", "<ada@example.org>");
    (void)quillmarsh::mailer::send_mail(account, "secret", message);
  }

  // Interleaved batches, so a machine busy with other work slows both paths alike.
  constexpr int kBatch = 100;
  int failures = 0;
  Clock::duration loop_time{}, mailer_time{};
  std::vector<double> ratios;  // per round: loop time / send_mail time
  double loop_cpu = 0, mailer_cpu = 0;
  for (int done = 0, round = 0; done < count; done += kBatch, ++round) {
    const int n = std::min(kBatch, count - done);
    Clock::duration this_loop{}, this_mailer{};
    auto run_loop = [&] {
      const auto start = Clock::now();
      const double cpu = thread_cpu_seconds();
      for (int i = 0; i < n; ++i) failures += !bench::curl_once(url, prepared->data, "<sender@example.com>", "<ada@example.org>");
      loop_cpu += thread_cpu_seconds() - cpu;
      this_loop = Clock::now() - start;
      loop_time += this_loop;
    };
    auto run_mailer = [&] {
      const auto start = Clock::now();
      const double cpu = thread_cpu_seconds();
      for (int i = 0; i < n; ++i) failures += !quillmarsh::mailer::send_mail(account, "secret", message).has_value();
      mailer_cpu += thread_cpu_seconds() - cpu;
      this_mailer = Clock::now() - start;
      mailer_time += this_mailer;
    };
    if (round % 2) {
      run_loop();
      run_mailer();
    } else {
      run_mailer();
      run_loop();
    }
    ratios.push_back(std::chrono::duration<double>(this_loop).count() /
                     std::chrono::duration<double>(this_mailer).count());
  }
  std::sort(ratios.begin(), ratios.end());
  const double loop_rate = rate(count, loop_time);
  const double mailer_rate = rate(count, mailer_time);

  std::printf("messages:          %d per path (%zu bytes each)\n", count, prepared->data.size());
  std::printf("libcurl loop:      %.0f messages/s\n", loop_rate);
  std::printf("mailer::send_mail: %.0f messages/s\n", mailer_rate);
  std::printf("ratio:             %.2f overall, %.2f median of %zu paired batches (target >= 0.80)\n",
              mailer_rate / loop_rate, ratios[ratios.size() / 2], ratios.size());
  std::printf("client CPU:        %.0f us per message in the loop, %.0f us in send_mail\n", loop_cpu * 1e6 / count,
              mailer_cpu * 1e6 / count);
  std::printf("failures:          %d\n", failures);
  return failures == 0 ? 0 : 1;
}
