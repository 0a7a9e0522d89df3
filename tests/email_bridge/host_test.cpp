// The bridge of the real command host and the real keyring, through the sibling simulator.
#include <gtest/gtest.h>

#include <unistd.h>

#include "test_support/run_program.hpp"
#include "test_paths.hpp"
#include "fixtures/loopback_socket.hpp"

namespace {


// Runs one scenario of the Python sibling simulator as a child process and expects exit code 0;
// otherwise the simulator's output is printed with the failure. The simulator receives the path of
// the command host binary, a loopback port that was free a moment before, a lock file path and the
// scenario name. The tests below differ only in that name.
void simulate(const std::string& scenario) {
  auto run = quillmarsh::test::run_program(
      {"python3", QUILLMARSH_SOURCE_DIR "/tests/email_bridge/sibling_simulator.py",
       QUILLMARSH_BINARY_DIR "/quillmarsh-command-host", std::to_string(quillmarsh::test::free_loopback_port()),
       QUILLMARSH_BINARY_DIR "/email-bridge-keyring.lock", scenario},
      {}, true);
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

}  // namespace

TEST(EmailBridgeHost, ASiblingPairsReadsTheSelectionRevokesAndIsRefusedAfterDisable) { simulate("pair"); }
TEST(EmailBridgeHost, ARestartMakesANewSecretAndTheGrantStillReads) { simulate("restart"); }
TEST(EmailBridgeHost, APortTakenAtStartUpIsReportedOnceAndTheHostRunsOn) { simulate("port-taken"); }
TEST(EmailBridgeHost, WithoutTheOverrideTheBridgeServesTheDefaultPort) { simulate("default-port"); }
TEST(EmailBridgeHost, AnOverrideThatIsNoPortMakesEveryStartFail) { simulate("bad-port"); }
TEST(EmailBridgeHost, TwoThousandIdleConnectionsLeaveTheCommandsAnswering) { simulate("flood"); }
