// The management command's operations and the start-up step, in this process over the in-memory
// keyring (the command host and the real keyring are in host_test.cpp).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "email_bridge/bridge_fixture.hpp"
#include "family/email_bridge_command.hpp"

using namespace quillmarsh;
using namespace quillmarsh::email_bridge;
using namespace std::chrono_literals;

namespace {

// Holds a loopback port the way another program would.
class PortHolder {
 public:
  // The address keeps port 0, so the system picks a free port and getsockname tells which. The
  // socket also listens, so the port is really taken.
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~PortHolder() { release(); }
  // May be called early and again by the destructor: setting `fd_` to -1 keeps the second call
  // from closing a descriptor number that may by then belong to something else. The port number is
  // kept, so a test can use it after the release.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Binds without SO_REUSEADDR, so true means that neither a listener nor a connection left in
// TIME_WAIT holds the port.
bool bindable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

class EmailBridgeCommand : public test::BridgeTest {
 protected:
  // The bridge is made but not enabled, so a test that needs it serving runs "enable" itself.
  EmailBridgeCommand() { bridge = make(&runtime); }
  ~EmailBridgeCommand() override { (void)bridge->disable(); }

  // No ids and an empty list are different inputs: "select" without ids is refused as invalid,
  // while an empty list clears the selection.
  Result<nlohmann::json> run(const std::string& operation, bool confirmed = true,
                             std::optional<std::vector<std::string>> ids = std::nullopt) {
    return run_operation(*bridge, operation, ids, confirmed);
  }
  std::string code(const Result<nlohmann::json>& outcome) { return outcome ? "ok" : outcome.error(); }
  // Bridge entries left in the keyring: the bootstrap record and any grant's token.
  std::size_t bridge_entries() {
    std::size_t count = backend->peek(std::string(kService), std::string(kBootstrapEntry)) ? 1 : 0;
    auto connection = database.connect();
    // The query does not filter on `revoked`, so a token left behind in the keyring by a revoked
    // grant would be counted too.
    auto ids = detail::read_texts(*connection, "SELECT id FROM email_bridge_grants");
    for (const auto& id : ids.value_or(std::vector<std::string>{})) {
      if (backend->peek(std::string(kService), id)) ++count;
    }
    return count;
  }

  runtime::Runtime runtime{runtime::Runtime::Sizes{2, 2}};
};

}  // namespace

TEST_F(EmailBridgeCommand, EveryOperationButStatusNeedsConsent) {
  // The pairs of cases show the order of the checks. "list" without consent gives qlmr.consent and
  // with consent qlmr.invalid, so consent comes before the name is judged. Names are compared
  // exactly: "Status" does not share the exemption of "status". The confirmed "select" is invalid
  // because run() passes no ids.
  struct {
    std::string operation;
    bool confirmed;
    std::string outcome;
  } cases[] = {
      {"status", false, "ok"},   {"enable", false, "qlmr.consent"}, {"select", false, "qlmr.consent"},
      {"disable", false, "qlmr.consent"}, {"Status", false, "qlmr.consent"}, {"list", false, "qlmr.consent"},
      {"list", true, "qlmr.invalid"},     {"Status", true, "qlmr.invalid"},  {"select", true, "qlmr.invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(code(run(c.operation, c.confirmed)), c.outcome) << c.operation;
  EXPECT_FALSE(bridge->serving());
}

TEST_F(EmailBridgeCommand, TheFirstStatusCreatesTheStateRow) {
  const auto a = add_account("alpha");
  auto status = run("status", false);
  ASSERT_TRUE(status) << status.error();
  const std::string id = scalar("SELECT instance_id FROM email_bridge_state");
  const std::string stable = scalar("SELECT stable_id FROM email_bridge_account_ids WHERE account_id=" + std::to_string(a));
  // The whole text can be compared because nlohmann::json writes object keys in alphabetical
  // order. The instance id and the account's stable id are generated, so they are read back from
  // the database first.
  EXPECT_EQ(status->dump(), R"({"accounts":[{"active":true,"email":"alpha@example.com","id":")" + stable +
                                R"(","incoming":false,"name":"alpha","verified":true}],"enabled":false,"grants":0,)"
                                R"("instanceId":")" + id + R"(","running":false,"selected":[]})");
}

TEST_F(EmailBridgeCommand, EnableTwiceKeepsTheSecretAndDisableLeavesNothingBehind) {
  auto enabled = run("enable");
  ASSERT_TRUE(enabled) << enabled.error();
  EXPECT_EQ((*enabled)["enabled"], true);
  EXPECT_EQ((*enabled)["running"], true);
  const std::string first = secret();
  const std::uint16_t port = bridge->bound_port();
  // Enabling a running bridge must not act as a restart, which would make a new secret and could
  // move the port.
  ASSERT_TRUE(run("enable"));
  EXPECT_EQ(secret(), first);
  EXPECT_EQ(bridge->bound_port(), port);

  pair();
  // A new client id makes the second pairing a grant of its own, so the status below counts two.
  client = uuid::v4();
  pair();
  EXPECT_EQ((*run("status", false))["grants"], 2);
  auto disabled = run("disable");
  ASSERT_TRUE(disabled) << disabled.error();
  EXPECT_EQ((*disabled)["grants"], 0);
  EXPECT_EQ((*disabled)["enabled"], false);
  EXPECT_EQ((*disabled)["running"], false);
  EXPECT_EQ(bridge_entries(), 0u);
  EXPECT_TRUE(bindable(port));
  // Disabling keeps the grant rows and marks them revoked. Status leaves revoked grants out, which
  // is why it reports 0 while the table still has 2.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM email_bridge_grants WHERE revoked=1"), "2");

  // Enabled again: a new secret, the same instance, every sibling pairs anew.
  ASSERT_TRUE(run("enable"));
  EXPECT_NE(secret(), first);
}

// Disabling has no precondition: with nothing started and nothing stored it still succeeds and
// reports the disabled state.
TEST_F(EmailBridgeCommand, DisablingANeverStartedBridgeSucceeds) {
  auto disabled = run("disable");
  ASSERT_TRUE(disabled) << disabled.error();
  EXPECT_EQ((*disabled)["enabled"], false);
}

TEST_F(EmailBridgeCommand, AnEnableMeetingATakenPortChangesNothing) {
  PortHolder other;
  bridge = make(&runtime, other.port());
  auto refused = run("enable");
  EXPECT_EQ(code(refused), "qlmr.port");
  auto status = run("status", false);
  // The flag must stay off after the failed enable; were it stored, the next launch would try to
  // start a bridge whose user only saw an error.
  EXPECT_EQ((*status)["enabled"], false);
  EXPECT_EQ((*status)["running"], false);
  EXPECT_EQ(bridge_entries(), 0u);

  // The refused port text travels into the bridge as an error and surfaces at enable, with the
  // same code as a port in use.
  bridge = make(&runtime, parse_port("41873x"));
  EXPECT_EQ(code(run("enable")), "qlmr.port");
}

TEST_F(EmailBridgeCommand, SelectTakesKnownDistinctIdsOnlyAndReachesEveryUnrevokedGrant) {
  const auto a = add_account("alpha"), b = add_account("beta");
  ASSERT_TRUE(run("enable"));
  const std::string sa = stable_id(a), sb = stable_id(b);
  pair();
  std::vector<std::string> hundred_one(101, sa);
  // Replaces the copies of one id by distinct ones, so that this case is not simply a second test
  // of repeated ids.
  for (int i = 0; i < 101; ++i) hundred_one[i] = uuid::v4();
  // Deliberately not in sorted order if sb is the larger id: the checks below expect status to
  // list the ids sorted, while the grant keeps them in the order given here.
  ASSERT_TRUE(run("select", true, std::vector<std::string>{sb, sa}));
  struct {
    std::string name;
    std::vector<std::string> ids;
  } refused[] = {
      {"twice", {sa, sa}},
      {"101 ids", hundred_one},
      {"unknown", {sa, uuid::v4()}},
      {"other letter case", {[&] {
         // Ids are matched as text. A UUID in capitals names the same value but is not the stored
         // id, so it counts as unknown.
         std::string upper = sa;
         std::ranges::transform(upper, upper.begin(), ::toupper);
         return upper;
       }()}},
  };
  for (const auto& c : refused) EXPECT_EQ(code(run("select", true, c.ids)), "qlmr.invalid") << c.name;
  // Read after the refused calls: the earlier selection must still stand in full, in the bridge's
  // state and in the grant.
  auto status = run("status", false);
  std::vector<std::string> sorted{sa, sb};
  std::ranges::sort(sorted);
  EXPECT_EQ((*status)["selected"], nlohmann::json(sorted));
  EXPECT_EQ(scalar("SELECT account_ids_json FROM email_bridge_grants"), nlohmann::json({sb, sa}).dump());

  {
    // Held by this thread while another runs the commands. The lock is released only after the
    // join, so a command that waited for it instead of answering qlmr.busy would hang the test.
    std::unique_lock held(bridge->policy_lock());
    std::thread other([&] {
      EXPECT_EQ(code(run("select", true, std::vector<std::string>{})), "qlmr.busy");
      EXPECT_EQ(code(run("disable")), "qlmr.busy");
    });
    other.join();
  }
  // The same call that was busy a moment ago succeeds now that the lock is free, and the empty
  // list reaches the existing grant as well.
  auto cleared = run("select", true, std::vector<std::string>{});
  ASSERT_TRUE(cleared);
  EXPECT_EQ((*cleared)["selected"], nlohmann::json::array());
  EXPECT_EQ(scalar("SELECT account_ids_json FROM email_bridge_grants"), "[]");
}

TEST_F(EmailBridgeCommand, OneManagementCommandAtATime) {
  std::unique_lock held(bridge->management_lock());
  // Even "status", which needs no consent, takes the management lock. As with the policy lock, the
  // call has to come from another thread and must not wait.
  std::thread other([&] { EXPECT_EQ(code(run("status", false)), "qlmr.busy"); });
  other.join();
}

TEST_F(EmailBridgeCommand, MoreThanAHundredAccountsStartNothing) {
  // One more than the cap of 100.
  for (int i = 0; i < 101; ++i) add_account("a" + std::to_string(i));
  EXPECT_EQ(code(run("status", false)), "qlmr.limit");
  // Refused before starting: nothing bound, published or stored.
  EXPECT_EQ(code(run("enable")), "qlmr.limit");
  EXPECT_FALSE(bridge->serving());
  EXPECT_EQ(bridge_entries(), 0u);
  // Compared as "not 1" so that it holds both for a row with the flag off and for no row at all.
  EXPECT_NE(scalar("SELECT enabled FROM email_bridge_state"), "1");
  EXPECT_EQ(code(run("select", true, std::vector<std::string>{})), "qlmr.limit");
  // Removing the newest account leaves exactly 100, which is still allowed, so the enable below
  // succeeds. The next added account goes over the cap again, this time while the bridge is
  // running.
  exec("DELETE FROM smtp_accounts WHERE id = (SELECT max(id) FROM smtp_accounts)");
  ASSERT_TRUE(run("enable"));
  add_account("again");
  // "disable" takes effect, then its status read reports the cap.
  EXPECT_EQ(code(run("disable")), "qlmr.limit");
  EXPECT_EQ(scalar("SELECT enabled FROM email_bridge_state"), "0");
  EXPECT_FALSE(bridge->serving());
}

TEST_F(EmailBridgeCommand, ARestartMakesANewSecretAndKeepsTheGrants) {
  ASSERT_TRUE(run("enable"));
  const std::string id = instance();
  const std::string first = secret();
  const std::string bearer = pair();
  // The next launch: a new bridge over the same store and keyring, the flag still set.
  auto earlier = bridge;
  bridge = make(&runtime);
  // Nobody ran "enable" on this bridge; the flag stored by the earlier one made it start.
  EXPECT_TRUE(bridge->serving());
  EXPECT_EQ(instance(), id);
  EXPECT_NE(secret(), first);
  // The bearer from before the restart is still accepted: grants do not depend on the secret,
  // which is needed for pairing.
  EXPECT_EQ(send(envelope("accounts"), bearer)->dump(), R"({"accounts":[],"instanceId":")" + id + R"(","version":2})");
}

TEST_F(EmailBridgeCommand, StartUpStartsOnlyAnEnabledBridgeAndReportsAFailedStartOnce) {
  // Captured to show that a launch with nothing to start stays silent.
  testing::internal::CaptureStderr();
  bridge = make(&runtime);  // no state row yet
  EXPECT_FALSE(bridge->serving());
  instance();
  bridge = make(&runtime);  // enabled 0
  EXPECT_FALSE(bridge->serving());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Sets the flag directly, as an earlier run with an enabled bridge would have left it.
  exec("UPDATE email_bridge_state SET enabled=1");
  PortHolder other;
  testing::internal::CaptureStderr();
  bridge = make(&runtime, other.port());
  // The exact comparison covers both the code and the count: one line, and qlmr.unavailable where
  // the "enable" command would return qlmr.port.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "qlmr.unavailable\n");
  EXPECT_FALSE(bridge->serving());
  // A failed start keeps the flag on, so a later launch tries again; the last lines of this test
  // show it succeeding once the port is free. The bootstrap record, in contrast, must not remain
  // for a bridge that is not serving.
  EXPECT_EQ(scalar("SELECT enabled FROM email_bridge_state"), "1");
  EXPECT_FALSE(backend->peek(std::string(kService), std::string(kBootstrapEntry)));

  other.release();
  bridge = make(&runtime, other.port());
  EXPECT_TRUE(bridge->serving());
}

TEST(EmailBridgePort, OnlyADecimalPortOverridesTheDefault) {
  // Accepted are plain decimal digits from 1 to 65535 without a leading zero. Signs, spaces, a
  // hexadecimal prefix and a host part are refused, not skipped.
  struct {
    std::string text;
    int port;  // 0: refused
  } cases[] = {
      {"41873", 41873}, {"1", 1}, {"65535", 65535}, {"0", 0},   {"65536", 0}, {"041873", 0},
      {"", 0},          {" 80", 0}, {"80 ", 0},    {"+80", 0}, {"-1", 0},   {"0x50", 0}, {"127.0.0.1:80", 0},
  };
  for (const auto& c : cases) {
    auto port = parse_port(c.text);
    EXPECT_EQ(port ? *port : 0, c.port) << c.text;
    if (!port) {
      EXPECT_EQ(port.error(), "qlmr.port");
    }
  }
  unsetenv(std::string(kPortVariable).c_str());
  EXPECT_EQ(port_from_environment(), kDefaultPort);
  // A variable that is set but wrong gives an error and does not fall back to the default port.
  setenv(std::string(kPortVariable).c_str(), "localhost", 1);
  EXPECT_EQ(port_from_environment().error(), "qlmr.port");
  // The environment belongs to the whole process, so a value left here would reach tests that run
  // later.
  unsetenv(std::string(kPortVariable).c_str());
}
