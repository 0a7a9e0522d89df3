// The command host runs its commands as the window does: while long work holds the command thread, a
// short read answers beside it, and a read never passes a command that waits. The long work is a bulk
// suppression save held at its write lock by a transaction of the test's own, released by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/db.hpp"
#include "test_support/command_host_session.hpp"
#include "test_support/temp_dir.hpp"

namespace quillmarsh::test {
namespace {

json bulk(const std::vector<std::string>& emails) {
  return {{"input", {{"emails", emails}, {"listId", nullptr}, {"reason", "Manually suppressed"}}}};
}

std::vector<std::string> listed(const json& answer) {
  std::vector<std::string> emails;
  for (const auto& row : answer.value("ok", json::array())) emails.push_back(row.value("email", ""));
  std::sort(emails.begin(), emails.end());
  return emails;
}

std::size_t place(const std::vector<int>& order, int id) {
  return static_cast<std::size_t>(std::find(order.begin(), order.end(), id) - order.begin());
}

class HostLanes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto initialized = Database::initialize(home_.path() / "com.quillmarsh.desktop");
    ASSERT_TRUE(initialized.has_value()) << initialized.error();
    database_.emplace(*initialized);
    auto connection = database_->connect();
    ASSERT_TRUE(connection.has_value());
    lock_.emplace(std::move(*connection));
  }

  // The write lock held by the test until `release`: the host's save waits for it (at most its busy
  // time-out, after which the save fails as locked).
  void hold() {
    auto begun = db::Transaction::begin(*lock_, db::Transaction::Kind::immediate);
    ASSERT_TRUE(begun.has_value());
    held_.emplace(std::move(*begun));
  }
  void release() { held_.reset(); }

  static bool locked_out(const json& answer) {
    return answer.contains("error") && answer["error"].get<std::string>().find("locked") != std::string::npos;
  }

  TempDir home_;
  std::optional<Database> database_;
  std::optional<db::Connection> lock_;
  std::optional<db::Transaction> held_;
};

TEST_F(HostLanes, AReadAnswersBesideLongWorkAndNeverPassesAWaitingCommand) {
  Host host(home_.path());
  ASSERT_TRUE(host.started());
  // Set up once its first answer came: the start-up's own writes are done.
  ASSERT_TRUE(host.call("runtime_status").contains("ok"));

  // A save held at the lock, a read, another save waiting behind the first, and a read after it.
  // Should the host be so slow that the held save gave up waiting, the round proves nothing and runs
  // again.
  std::vector<std::string> saved;
  bool proven = false;
  for (int round = 0; round < 3 && !proven; ++round) {
    const std::string held = "held" + std::to_string(round) + "@example.com";
    const std::string behind = "behind" + std::to_string(round) + "@example.com";
    hold();
    const int first = host.post("bulk_add_suppressions", bulk({held}));
    const int early = host.post("list_suppressions");
    const json early_answer = host.answer_to(early);
    const int second =
        host.post("add_suppression", {{"input", {{"email", behind}, {"listId", nullptr}, {"reason", "Manual"}}}});
    const int late = host.post("list_suppressions");
    release();
    const json late_answer = host.answer_to(late);
    const json first_answer = host.answer_to(first);
    ASSERT_TRUE(host.answer_to(second).contains("ok")) << host.answer_to(second);
    const auto order = host.answer_order();
    if (locked_out(first_answer)) {
      saved.push_back(behind);
      std::sort(saved.begin(), saved.end());
      continue;
    }
    ASSERT_TRUE(first_answer.contains("ok")) << first_answer;
    proven = true;
    // The first read answered while the save waited, and saw nothing of it.
    EXPECT_LT(place(order, early), place(order, first));
    EXPECT_EQ(listed(early_answer), saved);
    // The read after the waiting save came after it and sees both saves.
    EXPECT_LT(place(order, first), place(order, second));
    EXPECT_LT(place(order, second), place(order, late));
    saved.insert(saved.end(), {held, behind});
    std::sort(saved.begin(), saved.end());
    EXPECT_EQ(listed(late_answer), saved);
  }
  EXPECT_TRUE(proven) << "no read answered beside the held save in three rounds";
}

}  // namespace
}  // namespace quillmarsh::test
