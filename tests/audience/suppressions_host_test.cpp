// Bulk suppression saves through the real command host: all or nothing under kill -9, with their
// progress heard as events while they run.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "storage/db.hpp"
#include "test_support/command_host_session.hpp"
#include "test_support/command_host_spawn.hpp"
#include "test_support/sql_probe.hpp"
#include "test_support/temp_dir.hpp"

namespace quillmarsh::test {
namespace {

// Has to be large enough for the progress events to overfill the one-page pipe before the save is
// done; with too few, the kill would not land in the middle.
constexpr int kAddresses = 60'000;
constexpr std::string_view kProgress = "quillmarsh-suppressions-progress";

json bulk_args() {
  json emails = json::array();
  for (int i = 0; i < kAddresses; ++i) emails.push_back("bulk" + std::to_string(i) + "@example.com");
  return {{"input", {{"emails", std::move(emails)}, {"listId", nullptr}, {"reason", "Manually suppressed"}}}};
}

json import_args() {
  std::string content;
  for (int i = 0; i < kAddresses; ++i) content += "file" + std::to_string(i) + "@example.com\n";
  return {{"input", {{"filename", "blocked.txt"}, {"content", std::move(content)}, {"listId", nullptr}}}};
}

class SuppressionKills : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    auto initialized = Database::initialize(home_.path() / "com.quillmarsh.desktop");
    ASSERT_TRUE(initialized.has_value()) << initialized.error();
    database_.emplace(*initialized);
    exec_sql(*database_, "INSERT INTO suppressions (email, scope, reason) VALUES ('kept@example.com', 'global', 'old')");
  }
  // GetParam() is a const char*, so a plain == would compare pointers; the string_view compares
  // the text.
  json args() const { return std::string_view(GetParam()) == "bulk_add_suppressions" ? bulk_args() : import_args(); }
  std::string count() { return scalar_text(*database_, "SELECT COUNT(*) FROM suppressions"); }

  // Members are destroyed in reverse order, so the database goes before the folder it lies in.
  TempDir home_;
  std::optional<Database> database_;
};

// The host's output goes to a pipe of one page that the test does not read: the host's progress
// events fill it and its writer then waits, in the middle of the save, where it is killed.
TEST_P(SuppressionKills, AKillInTheMiddleLeavesNothingSavedAndARunToItsEndSavesAll) {
  int in[2], out[2];
  // O_CLOEXEC keeps the host from inheriting the test's ends of the pipes. The copies that dup2
  // makes onto stdin and stdout do not carry the flag and stay open in the host.
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_GE(fcntl(out[1], F_SETPIPE_SZ, 4096), 4096);
  // The kernel may round the size up, so the real capacity is read back for the wait below.
  const int capacity = fcntl(out[1], F_GETPIPE_SZ);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const pid_t pid = spawn_command_host(home_.path(), &actions);
  posix_spawn_file_actions_destroy(&actions);
  // The test must drop its copies of the host's ends. With out[1] still open here, the read loop
  // after the kill would wait forever for an end of file.
  close(in[0]);
  close(out[1]);
  ASSERT_GT(pid, 0);

  const std::string line = json{{"id", 1}, {"cmd", GetParam()}, {"args", args()}}.dump() + "\n";
  // The request is over a megabyte, more than a pipe usually holds, so write waits until the host
  // reads. A thread of its own lets the test watch the output meanwhile.
  std::thread feed([fd = in[1], &line] {
    for (std::size_t at = 0; at < line.size();) {
      const ssize_t n = write(fd, line.data() + at, line.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
  });
  // Full to within one line: the next event's write waits for room that never comes.
  int queued = 0;
  std::string stalled;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  // With a capacity of 4096 the wait ends once 3,896 bytes are queued.
  for (int status = 0; queued + 200 < capacity && stalled.empty();) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      stalled = "the host ended by itself";
    } else if (ioctl(out[0], FIONREAD, &queued) != 0) {
      stalled = "the host's output cannot be measured";
    } else if (std::chrono::steady_clock::now() >= deadline) {
      stalled = "the host wrote only " + std::to_string(queued) + " of " + std::to_string(capacity) +
                " bytes of progress in three minutes";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A host that ended by itself was already collected by waitpid, so its pid may belong to another
  // process and must not be signalled.
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // With the host gone, a write still waiting fails and the thread ends; in[1] can be closed only
  // after that.
  feed.join();
  close(in[1]);
  if (!stalled.empty()) close(out[0]);
  ASSERT_EQ(stalled, "");

  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  std::int64_t last_saved = -1;
  std::istringstream lines(output);
  for (std::string text; std::getline(lines, text);) {
    const json parsed = json::parse(text);
    EXPECT_FALSE(parsed.contains("id")) << "answered before the kill: " << text;
    if (parsed.value("event", "") == kProgress) last_saved = parsed["payload"]["saved"].get<std::int64_t>();
  }
  ASSERT_GT(last_saved, 0) << output;
  // A count strictly between 0 and 60,000 shows that the kill came during the save, so the single
  // row counted next, the one from SetUp, means the partial work was undone.
  ASSERT_LT(last_saved, kAddresses) << output;
  EXPECT_EQ(count(), "1");

  Host host(home_.path());
  ASSERT_TRUE(host.started());
  const json answer = host.call(GetParam(), args(), std::chrono::seconds(300));
  ASSERT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 300);
  EXPECT_EQ(answer["ok"].size(), static_cast<std::size_t>(kAddresses));
  const json done = host.wait_event(std::string(kProgress), [](const json& p) { return p["saved"] == p["total"]; });
  EXPECT_EQ(done["total"], kAddresses);
  host.stop();
  // 60,000 new addresses and the row from SetUp make 60,001.
  EXPECT_EQ(count(), std::to_string(kAddresses + 1));
}

INSTANTIATE_TEST_SUITE_P(Commands, SuppressionKills, ::testing::Values("bulk_add_suppressions", "import_suppressions"));

}  // namespace
}  // namespace quillmarsh::test
