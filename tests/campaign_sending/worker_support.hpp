#pragma once
// Seams for the worker under test: a clock that only moves when the worker waits, a fixed random
// source, passwords from a table and an SMTP "server" that answers what the test scripts.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sending/worker.hpp"
#include "runtime/app.hpp"

namespace quillmarsh::test {

struct SentMessage {
  std::int64_t account_id;
  models::MailContent message;
};

class FakeWorld {
 public:
  FakeWorld() {
    seams.now = [this] { return now(); };
    seams.sleep = [this](std::chrono::milliseconds d) -> runtime::Task<void> {
      advance(d);
      co_return;
    };
    seams.uniform = [](std::int64_t low, std::int64_t) { return low; };
    seams.smtp_password = [this](std::int64_t id) -> Result<std::string> {
      std::lock_guard lock(mutex);
      if (password_error) return fail(*password_error);
      return "secret-" + std::to_string(id);
    };
    seams.send = [this](const models::SmtpAccount& account, const std::string&, const models::MailContent& message,
                        const std::function<bool()>& release_data,
                        const std::function<void(const std::string&)>&) -> mailer::SendResult {
      // As the real transport: nothing counts as sent unless the worker lets the data go.
      if (release_data && !release_data()) {
        return std::unexpected(mailer::SendError{std::string(mailer::kAbandonedBeforeData), false});
      }
      mailer::SendResult answer = std::string("Code { severity: PositiveCompletion, category: MailSystem, detail: Zero }");
      std::function<void()> hook;
      {
        std::lock_guard lock(mutex);
        sent.push_back({account.id, message});
        if (!answers.empty()) {
          answer = answers.front();
          answers.erase(answers.begin());
        }
        hook = on_send;
      }
      if (hook) hook();
      return answer;
    };
    seams.verify = [this](const std::string& address) {
      models::EmailVerificationResult result;
      result.email = address;
      result.status = "valid";
      std::function<void()> hook;
      {
        std::lock_guard lock(mutex);
        if (auto found = verdicts.find(address); found != verdicts.end()) result.status = found->second;
        hook = on_verify;
      }
      result.detail = "checked " + result.status;
      if (hook) hook();
      return result;
    };
  }

  std::chrono::system_clock::time_point now() const {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(now_ms.load()));
  }
  void advance(std::chrono::milliseconds d) {
    now_ms += d.count();
    std::lock_guard lock(mutex);
    waits.push_back(d);
  }

  worker::Seams seams;
  std::mutex mutex;
  std::vector<SentMessage> sent;
  std::vector<mailer::SendResult> answers;  // consumed in order; afterwards every send succeeds
  std::map<std::string, std::string> verdicts;
  std::optional<std::string> password_error;
  std::function<void()> on_send;
  std::function<void()> on_verify;
  std::vector<std::chrono::milliseconds> waits;
  // 2030-01-01 00:00:00 UTC: due times compare against this clock only.
  std::atomic<std::int64_t> now_ms{1893456000000};
};

}  // namespace quillmarsh::test
