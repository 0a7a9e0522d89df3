// The command line hand-off: which arguments are a request, where a relative path is taken, and
// when a first launch exits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "carvello/carvello_support.hpp"
#include "fixtures/scripted_smtp_server.hpp"
#include "sending/app_state.hpp"

namespace quillmarsh::test {
namespace {

using namespace std::chrono_literals;

// Replaces the application's exit with a recorder, so a test can see whether, how often and with
// what code an exit was asked for while the test process goes on. Requests are answered in the
// background, so tests wait for them before looking at files or counters.
class CarvelloArguments : public CarvelloTest {
 public:
  void SetUp() override {
    CarvelloTest::SetUp();
    runtime::App::Services services;
    services.exit = [this](int code) {
      exit_code_ = code;
      // How many responses were written when the exit was asked for.
      responses_at_exit_ = count_responses();
      ++exits_;
    };
    app_.emplace(runtime_, std::move(services));
    // The state is created with a reference to the app, so app_ must hold one first.
    app_->manage(AppState::create(store().database(), *app_));
  }
  // Requests work on app_, so any still running must finish before the fixture destroys it.
  void TearDown() override { carvello::wait_for_requests(); }

  // Subfolders are searched too, because a response is written beside its request file.
  int count_responses() const {
    int count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root())) {
      count += entry.path().string().ends_with(".response.json");
    }
    return count;
  }

  // Puts a program path in front, as a real command line has, so the given arguments start at the
  // second place.
  bool handle(std::vector<std::string> arguments, bool exit_after_answer, const std::filesystem::path& folder = {}) {
    arguments.insert(arguments.begin(), "/usr/bin/quillmarsh");
    return carvello::handle_arguments(*app_, arguments, exit_after_answer, folder, environment());
  }

  runtime::Runtime runtime_;
  std::optional<runtime::App> app_;
  std::atomic<int> exit_code_{-1};
  std::atomic<int> exits_{0};
  // Stays at -1 until an exit is asked for, which tells no exit apart from an exit with no
  // responses.
  std::atomic<int> responses_at_exit_{-1};
};

TEST_F(CarvelloArguments, OnlyTheSwitchFollowedByAPathIsARequest) {
  auto status = request_file(R"({"version":2,"requestId":"a","action":"status"})", "a.json");
  auto other = request_file(R"({"version":2,"requestId":"b","action":"status"})", "b.json");
  EXPECT_FALSE(handle({"--hidden"}, false));
  EXPECT_FALSE(handle({"--carvello-integration"}, false));
  EXPECT_FALSE(handle({"--carvello-integration=" + status.string()}, false));
  EXPECT_TRUE(handle({"--hidden", "--carvello-integration", status.string(), "--carvello-integration", other.string()}, false));
  carvello::wait_for_requests();
  EXPECT_TRUE(std::filesystem::exists(root() / "a.response.json"));
  // Only the first request on a command line is taken. Its absence means something only because
  // the wait above has finished.
  EXPECT_FALSE(std::filesystem::exists(root() / "b.response.json"));
  EXPECT_EQ(exits_, 0) << "a forwarded request leaves the application running";
}

TEST_F(CarvelloArguments, ARelativePathIsTakenInTheLaunchesOwnFolder) {
  std::filesystem::create_directory(root() / "batch");
  request_file(R"({"version":2,"requestId":"rel","action":"status"})", "batch/inv.json");
  // The path is relative to the folder passed here, not to the test's working directory.
  EXPECT_TRUE(handle({"--carvello-integration", "batch/inv.json"}, false, root()));
  carvello::wait_for_requests();
  auto response = read_text(root() / "batch" / "inv.response.json");
  EXPECT_NE(response.find(R"("requestId":"rel")"), std::string::npos) << response;
}

TEST_F(CarvelloArguments, AFirstLaunchExitsOnlyOnceTheLastRequestIsAnswered) {
  SmtpScript slow;
  // Holds back the forwarded request for 1.5 seconds, long enough for the status request to be
  // answered first.
  slow.delay_at = "DOT";
  slow.delay = 1500ms;
  ScriptedSmtpServer server(slow);
  account(server.port());
  auto own = request_file(R"({"version":1,"requestId":"own","action":"status"})", "own.json");
  auto forwarded = request_file(send_request(nlohmann::json::array({message("1", pdf("a.pdf"))})).dump(), "fwd.json");

  EXPECT_TRUE(handle({"--carvello-integration", forwarded.string()}, false));
  // Only this second call asks for an exit. It has to wait for the slower request as well, so both
  // responses exist by then.
  EXPECT_TRUE(handle({"--carvello-integration", own.string()}, true));
  carvello::wait_for_requests();
  EXPECT_EQ(exits_, 1);
  EXPECT_EQ(exit_code_, 0);
  EXPECT_EQ(responses_at_exit_, 2) << "the exit came before the forwarded request had answered";
}

}  // namespace
}  // namespace quillmarsh::test
