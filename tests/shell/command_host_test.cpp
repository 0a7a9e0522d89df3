/*
 * Tests the command loop that reads one JSON command per line and writes one JSON answer per line,
 * at two levels. In process, a fixture passes text to serve_commands and parses what collects in a
 * string stream, using small commands of its own to control timing and record input. The later
 * tests start the built program through the shell, with its streams on files in a temporary
 * folder, and look at exit code, output and file modes. Answers may come in another order than
 * their commands, so many checks look them up by id instead of by position.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shell/command_host.hpp"
#include "shell/command_table.hpp"
#include "shell/shell_commands.hpp"
#include "shell/startup.hpp"
#include "storage/models/smtp_account.hpp"
#include "test_support/temp_dir.hpp"
#include "test_paths.hpp"
#include "test_support/file_probe.hpp"

using namespace quillmarsh;
using namespace quillmarsh::runtime;
using namespace quillmarsh::shell;
using namespace std::chrono_literals;

namespace {

// A check in its own right: parse throws on an empty or malformed line, so a torn or blank output
// line fails the test instead of being skipped. The parsed objects sort their keys, so a test that
// cares about key order must look at the raw text.
std::vector<nlohmann::json> parse_lines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// Takes the channel by value, so the coroutine frame holds its own handle while it is suspended.
// The copy in "release" reaches the same channel, which is how one command wakes the other. A
// receive that yields nothing becomes the failure "closed".
Task<Result<std::string>> wait_for_release(Channel<int> gate) {
  auto released = co_await gate.async_receive();
  // Leaves the releasing command time to answer first.
  co_await sleep_for(100ms);
  co_return released ? Result<std::string>("first") : fail("closed");
}

Task<Result<std::int64_t>> answer_after(std::int64_t millis) {
  co_await sleep_for(std::chrono::milliseconds(millis));
  co_return millis;
}

// A host over in-memory streams, with test commands beside the shell's own.
class HostTest : public ::testing::Test {
 protected:
  // By the time the body runs every member exists, gate_ included, although it is declared last.
  // The command lambdas capture a copy of the channel and not `this`; only the exit callback goes
  // back through the fixture, to exit_.
  HostTest()
      : runtime_(Runtime::Sizes{2, 2}),
        writer_(out_),
        sinks_(std::make_shared<LineSinks>(writer_)),
        exit_(writer_),
        app_(runtime_, App::Services{[this](int code) { exit_.request(code); }, sinks_, sinks_}),
        registry_(command_registry()) {
    Channel<int> gate = gate_;
    registry_.add_async("wait_for_release", [gate] { return wait_for_release(gate); });
    // Not a coroutine: it sends and returns its result at once, though it is registered beside
    // commands that return a Task.
    registry_.add_async("release", [gate]() -> Result<std::string> {
      gate.send(1);
      return std::string("second");
    });
    registry_.add_async("answer_after", answer_after, arg::integer("millis"));
    registry_.add_sync("content_of", [](models::ImportSmtpInput input) -> std::string {
      // Gives name, byte count and the first six bytes, so a huge content can be checked without
      // echoing it: five million x's in a.csv come back as "a.csv:5000000:xxxxxx". A content
      // shorter than six bytes is returned whole.
      return input.filename + ":" + std::to_string(input.content.size()) + ":" + input.content.substr(0, 6);
    }, arg::record<models::ImportSmtpInput>("input"));
    // Writes its notification first and its event second, and the test of output lines relies on
    // that order. The empty Status is answered as a null "ok".
    registry_.add_sync("tell", [](App& app) -> Status {
      app.notify("Campaign started", "Spring news is sending.");
      app.emit("quillmarsh-contacts-changed");
      return {};
    }, arg::app);
  }

  int serve(const std::string& input) {
    std::istringstream in(input);
    return serve_commands(in, writer_, app_, registry_, exit_);
  }

  // Meant for after serve has returned: it copies the stream's buffer without any lock of its own.
  std::vector<nlohmann::json> lines() const { return parse_lines(out_.str()); }

  // The declaration order matters. writer_ is built over out_, the sinks and exit_ over writer_,
  // and app_ over runtime_ and the sinks. Members are destroyed in reverse, so each one outlives
  // those that were built on it.
  Runtime runtime_;
  std::ostringstream out_;
  LineWriter writer_;
  std::shared_ptr<LineSinks> sinks_;
  HostExit exit_;
  App app_;
  Registry registry_;
  Channel<int> gate_;
};

}  // namespace

// Command 1 can finish only once command 2 has sent on the gate, so a host that ran them strictly
// one after the other would hang here. The 100 ms pause after the gate opens lets "second" be
// written before "first".
TEST_F(HostTest, AsyncCommandsAnswerAsTheyFinishEachOnce) {
  int code = serve(R"({"id":1,"cmd":"wait_for_release","args":{}}
{"id":2,"cmd":"release","args":{}}
)");
  EXPECT_EQ(code, 0);
  auto answers = lines();
  ASSERT_EQ(answers.size(), 2u) << out_.str();
  EXPECT_EQ(answers[0], nlohmann::json::parse(R"({"id":2,"ok":"second"})"));
  EXPECT_EQ(answers[1], nlohmann::json::parse(R"({"id":1,"ok":"first"})"));
}

// The input ends right after the second line, while the 300 ms command is still asleep. Returning
// early would break both the time bound and the count of two answers. The clock starts before
// serve, so the measured span covers the whole sleep.
TEST_F(HostTest, EndOfInputWaitsForCommandsInFlight) {
  auto started = std::chrono::steady_clock::now();
  int code = serve(R"({"id":"slow","cmd":"answer_after","args":{"millis":300}}
{"id":"quick","cmd":"answer_after","args":{"millis":1}}
)");
  EXPECT_EQ(code, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  auto answers = lines();
  ASSERT_EQ(answers.size(), 2u) << out_.str();
  EXPECT_EQ(answers[0]["id"], "quick");
  EXPECT_EQ(answers[1], nlohmann::json::parse(R"({"id":"slow","ok":300})"));
}

// Nine lines go in and eight answers come out, because the blank line gets none. Command names
// must match exactly: a capital letter or a trailing space makes exit_app unknown, and neither
// variant stops the host before id 10 is served.
TEST_F(HostTest, BadLinesAndUnknownNamesAnswerWithoutStoppingTheHost) {
  int code = serve(R"(not json

[1,2]
{"id":5}
{"id":6,"cmd":"Exit_app","args":{}}
{"id":7,"cmd":"exit_app ","args":{}}
{"id":8,"cmd":"","args":{}}
{"id":9,"cmd":"answer_after","args":{"millis":"5"}}
{"id":10,"cmd":"answer_after","args":{"millis":2}}
)");
  EXPECT_EQ(code, 0);
  auto answers = lines();
  ASSERT_EQ(answers.size(), 8u) << out_.str();
  std::map<std::string, nlohmann::json> by_id;
  // Keyed by the id's JSON text, so the number 5 is found under "5". The unparsable line and the
  // array both answer with a null id and share one entry, which is why the total is checked on
  // `answers` and not on this map.
  for (const auto& line : answers) by_id[line["id"].dump()] = line;
  EXPECT_TRUE(by_id["null"].contains("error"));
  EXPECT_TRUE(by_id["5"].contains("error"));
  EXPECT_EQ(by_id["6"]["error"], command_not_found_text("Exit_app"));
  EXPECT_EQ(by_id["7"]["error"], command_not_found_text("exit_app "));
  EXPECT_EQ(by_id["8"]["error"], command_not_found_text(""));
  EXPECT_EQ(by_id["9"]["error"],
            argument_error_text("answer_after", "millis", "expected an integer, found a string."));
  EXPECT_EQ(by_id["10"]["ok"], 2);
}

// Covers carriage returns, lines of white space only, a five-megabyte value and a last line
// without a newline. Of the seven lines the two blank ones get no answer, which leaves five.
TEST_F(HostTest, LinesAreReadAsTheyComeWithTheirEndsBlanksAndFaultsAndARecordKeepsItsTextWhole) {
  const std::string big(5'000'000, 'x');
  int code = serve("\r\n \t \n{\"id\":1,\"cmd\":\"answer_after\",\"args\":{\"millis\":1}}\r\n"
                   "{\"id\":2,\"cmd\":\"answer_after\",\"args\":{\"millis\":\"unterminated}}\n"
                   "{\"id\":3,\"cmd\":\"content_of\",\"args\":{\"input\":{\"filename\":\"a.csv\",\"content\":\"" +
                   big + "\"}}}\n"
                   "{\"id\":4,\"cmd\":\"answer_after\",\"args\":{\"millis\":2}} trailing\n"
                   "{\"id\":5,\"cmd\":\"content_of\",\"args\":{\"input\":[\"b.csv\",\"a\\nb\\u00e9\"]}}");
  EXPECT_EQ(code, 0);
  std::map<std::string, nlohmann::json> by_id;
  int faults = 0;
  const auto answers = lines();
  for (const auto& line : answers) {
    by_id[line["id"].dump()] = line;
    // Both faulty lines answer with a null id, so the map keeps just one of them; the counter is
    // what shows that each was answered.
    if (line["id"].is_null() && line.contains("error")) ++faults;
  }
  ASSERT_EQ(answers.size(), 5u) << out_.str().substr(0, 2000);
  EXPECT_EQ(by_id["1"]["ok"], 1);
  // A line that breaks off inside a string, and one with text after its value, are answered alone;
  // the next line is read afresh.
  EXPECT_EQ(faults, 2) << out_.str().substr(0, 2000);
  EXPECT_EQ(by_id["3"]["ok"], "a.csv:5000000:xxxxxx");
  // The record came as an array, its values matched to the fields by position. The count is in
  // UTF-8 bytes: a, newline and b take one each and é takes two, which makes 5.
  EXPECT_EQ(by_id["5"]["ok"], "b.csv:5:a\nb\u00e9");
}

// A depth of 3 gives "[[[]]]".
std::string nested_array(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The third line names an unknown command as well, yet the id refusal is what it gets, so the id
// is judged before the name is looked up. Refused lines are answered with a null id, since theirs
// cannot be echoed.
TEST_F(HostTest, AnIdIsEchoedOnlyWhenItIsANumberAStringOrNull) {
  int code = serve(R"({"id":{"a":1},"cmd":"answer_after","args":{"millis":1}}
{"id":[1],"cmd":"answer_after","args":{"millis":1}}
{"id":true,"cmd":"nope"}
{"id":1.5,"cmd":"answer_after","args":{"millis":1}}
{"id":"text","cmd":"answer_after","args":{"millis":1}}
{"id":null,"cmd":"answer_after","args":{"millis":1}}
{"cmd":"answer_after","args":{"millis":1}}
)");
  EXPECT_EQ(code, 0);
  auto answers = lines();
  ASSERT_EQ(answers.size(), 7u) << out_.str();
  const auto refused = nlohmann::json::parse(R"({"id":null,"error":"The command line's \"id\" must be a number, a string or null."})");
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(answers[i], refused) << i;
  // The four accepted commands sleep equally long and may finish in any order, so their ids are
  // compared as a multiset. "null" is expected twice: once for the explicit null and once for the
  // line that has no id.
  std::multiset<std::string> ids;
  for (std::size_t i = 3; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i]["ok"], 1) << answers[i];
    ids.insert(answers[i]["id"].dump());
  }
  EXPECT_EQ(ids, (std::multiset<std::string>{"1.5", "\"text\"", "null", "null"}));
}

TEST_F(HostTest, DeeplyNestedLinesAreRefusedAndTheHostGoesOn) {
  // Each of these once ended the process: copying the id for its answer, or the record field.
  const std::string deep_id = "{\"id\":" + nested_array(90'000) + ",\"cmd\":\"nope\"}";
  const std::string deep_custom = R"({"id":2,"cmd":"save_contact","args":{"input":{"listId":1,"email":"a@b.c","customFields":)" +
                                  nested_array(1'000'000) + "}}}";
  const std::string deep_mapping =
      R"({"id":3,"cmd":"preview_contact_import","args":{"input":{"listId":1,"filename":"a.csv","content":"","consentSource":"","fieldMappings":{"a":)" +
      nested_array(1'000'000) + "}}}}";
  int code = serve(deep_id + "\n" + deep_custom + "\n" + deep_mapping + "\n" + R"({"id":4,"cmd":"answer_after","args":{"millis":1}})" + "\n");
  EXPECT_EQ(code, 0);
  auto answers = lines();
  ASSERT_EQ(answers.size(), 4u) << out_.str().substr(0, 2000);
  // The second and third lines carry the usable ids 2 and 3, but a line refused for its depth is
  // answered with a null id all the same.
  const auto refused = nlohmann::json::parse(R"({"id":null,"error":"The command line nests its values too deeply."})");
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(answers[i], refused) << i;
  EXPECT_EQ(answers[3], nlohmann::json::parse(R"({"id":4,"ok":1})"));
}

TEST_F(HostTest, NotificationsAndEventsBecomeLines) {
  serve(R"({"id":1,"cmd":"tell","args":{}})");
  auto answers = lines();
  ASSERT_EQ(answers.size(), 3u) << out_.str();
  EXPECT_EQ(answers[0].dump(),
            R"({"notification":{"body":"Spring news is sending.","title":"Campaign started"}})");
  // Checked on the raw text, because parsing sorts the keys: the parsed form above shows "body"
  // before "title", while the line itself must have "title" first.
  EXPECT_EQ(out_.str().substr(0, out_.str().find('\n')),
            R"({"notification":{"title":"Campaign started","body":"Spring news is sending."}})");
  EXPECT_EQ(answers[1], nlohmann::json::parse(R"({"event":"quillmarsh-contacts-changed","payload":null})"));
  EXPECT_EQ(answers[2], nlohmann::json::parse(R"({"id":1,"ok":null})"));
}

// The second command is already in the input when exit_app runs, so a single answer proves that
// reading stopped there and not at the end of input.
TEST_F(HostTest, ExitAppAnswersThenStopsReading) {
  int code = serve(R"({"id":1,"cmd":"exit_app","args":{}}
{"id":2,"cmd":"answer_after","args":{"millis":1}}
)");
  EXPECT_EQ(code, 0);
  auto answers = lines();
  ASSERT_EQ(answers.size(), 1u) << out_.str();
  EXPECT_EQ(answers[0], nlohmann::json::parse(R"({"id":1,"ok":null})"));
}

// The real program, on a data folder redirected through XDG_DATA_HOME.
namespace {
struct Run {
  int code = -1;
  std::string out;
  std::string err;
};

using test::read_all;

// Blocks until the program ends. The temporary ofstream closes at the end of its statement, so the
// input is complete on disk before the shell opens it. Single quotes let paths contain spaces, but
// a path with a single quote in it would break the command. Each run overwrites in.jsonl, out and
// err in `scratch`. A status that is not a normal exit becomes -1, and the shell reports 127 for a
// program it cannot find.
Run run_host(const std::filesystem::path& data_home, const std::string& input, const test::TempDir& scratch) {
  auto in = scratch.path() / "in.jsonl";
  std::ofstream(in) << input;
  std::string command = "XDG_DATA_HOME='" + data_home.string() + "' '" QUILLMARSH_BINARY_DIR "/quillmarsh-command-host' < '" +
                        in.string() + "' > '" + (scratch.path() / "out").string() + "' 2> '" +
                        (scratch.path() / "err").string() + "'";
  int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_all(scratch.path() / "out"), read_all(scratch.path() / "err")};
}
}  // namespace

namespace {
using test::mode_of;

// Folders not 0700 and files not 0600 anywhere in `folder`.
std::vector<std::string> wider_than_private(const std::filesystem::path& folder) {
  std::vector<std::string> wider;
  auto check = [&](const std::filesystem::path& path) {
    // Uses symlink_status, so a link is judged as itself and not as the folder it may point to.
    const mode_t wanted = std::filesystem::is_directory(std::filesystem::symlink_status(path)) ? 0700 : 0600;
    // The mode is printed in decimal: 0644 shows up as 420.
    if (mode_of(path) != wanted) wider.push_back(path.string() + " " + std::to_string(mode_of(path)));
  };
  // The recursive iterator yields only what lies inside the folder, so the folder itself needs its
  // own check.
  check(folder);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) check(entry.path());
  return wider;
}
}  // namespace

TEST(CommandHostProgram, ItsDataIsPrivateUnderAnOpenMaskWhileAChosenExportKeepsTheUsersModes) {
  test::TempDir scratch;
  // The mask belongs to the whole process and is inherited by the programs it starts. With 022 a
  // file created as 0666 ends up 0644, the mode expected of the chosen export; the 0700 and 0600
  // inside the data folder must therefore come from the program itself.
  const mode_t before = ::umask(022);
  const auto data = scratch.path() / "data" / "com.quillmarsh.desktop";
  const auto chosen = scratch.path() / "chosen.csv";
  auto first = run_host(scratch.path() / "data",
                        "{\"id\":1,\"cmd\":\"export_contacts\",\"args\":{\"format\":\"csv\"}}\n"
                        "{\"id\":2,\"cmd\":\"export_contacts\",\"args\":{\"format\":\"csv\",\"outputPath\":\"" +
                            chosen.string() + "\"}}\n",
                        scratch);
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out.find("error"), std::string::npos) << first.out;
  EXPECT_TRUE(std::filesystem::exists(data / "exports"));
  EXPECT_EQ(wider_than_private(data), std::vector<std::string>{});
  EXPECT_EQ(mode_of(chosen), 0644u);

  // Widens modes that the first run left private, so the second run shows that start-up narrows
  // existing folders and files too, and leaves the export outside the data folder alone.
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((data / "quillmarsh.sqlite3").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((data / "exports").c_str(), 0775), 0);
  auto second = run_host(scratch.path() / "data", "{\"id\":1,\"cmd\":\"runtime_status\"}\n", scratch);
  ::umask(before);
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(wider_than_private(data), std::vector<std::string>{});
  EXPECT_EQ(mode_of(chosen), 0644u);
}

TEST(CommandHostProgram, RuntimeStatusReportsTheRedirectedDatabase) {
  test::TempDir scratch;
  auto data_home = scratch.path() / "data home";
  auto run = run_host(data_home, R"({"id":1,"cmd":"runtime_status","args":{}})"
                                 "\n",
                      scratch);
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  auto expected_path = (data_home / "com.quillmarsh.desktop" / "quillmarsh.sqlite3").string();
  // Compared as raw text, which pins the key order as well as the values. The path goes in
  // unescaped, so it must hold no character that JSON would escape.
  EXPECT_EQ(run.out, R"({"id":1,"ok":{"appVersion":"2.3.5","platform":"linux","architecture":")" +
                         std::string(build_architecture()) + R"(","dataPath":")" + expected_path + "\"}}\n");
  EXPECT_TRUE(std::filesystem::exists(expected_path));
}

TEST(CommandHostProgram, ExitAppEndsWithCodeZeroAndEndOfInputToo) {
  test::TempDir scratch;
  auto exited = run_host(scratch.path(), "{\"id\":1,\"cmd\":\"exit_app\"}\n{\"id\":2,\"cmd\":\"runtime_status\"}\n",
                         scratch);
  EXPECT_EQ(exited.code, 0) << exited.err;
  EXPECT_EQ(exited.out, "{\"id\":1,\"ok\":null}\n");
  auto ended = run_host(scratch.path(), "", scratch);
  EXPECT_EQ(ended.code, 0) << ended.err;
  EXPECT_EQ(ended.out, "");
}

TEST(CommandHostProgram, ASetupFailureEndsStartUpWithCode101) {
  test::TempDir scratch;
  // A plain file stands where the data home should be, so no folder can be created beneath it. The
  // command waiting in the input must stay unanswered, hence the empty output.
  auto blocker = scratch.path() / "not a folder";
  std::ofstream(blocker) << "x";
  auto run = run_host(blocker, "{\"id\":1,\"cmd\":\"runtime_status\"}\n", scratch);
  EXPECT_EQ(run.code, 101);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with(std::string(kSetupFailure) + ": Unable to ")) << run.err;
}

// A record may come as an array in field order, so "Spring" becomes the name and "Newsletter" the
// purpose. An array of one value is too short and is refused, without disturbing the list created
// before it.
TEST(CommandHostProgram, RecordArgumentsAndAnswersTravelWhole) {
  test::TempDir scratch;
  auto run = run_host(scratch.path(),
                      "{\"id\":1,\"cmd\":\"create_email_list\",\"args\":{\"input\":[\"Spring\",\"Newsletter\"]}}\n"
                      "{\"id\":2,\"cmd\":\"create_email_list\",\"args\":{\"input\":[\"Spring\"]}}\n"
                      "{\"id\":3,\"cmd\":\"list_email_lists\",\"args\":{}}\n",
                      scratch);
  ASSERT_EQ(run.code, 0) << run.err;
  auto answers = parse_lines(run.out);
  ASSERT_EQ(answers.size(), 3u) << run.out;
  ASSERT_TRUE(answers[0].contains("ok")) << run.out;
  EXPECT_EQ(answers[0]["ok"]["name"], "Spring");
  EXPECT_EQ(answers[0]["ok"]["purpose"], "Newsletter");
  ASSERT_TRUE(answers[1].contains("error")) << run.out;
  EXPECT_TRUE(answers[1]["error"].get<std::string>().starts_with(
      argument_error_text("create_email_list", "input", "invalid length 1")))
      << answers[1];
  ASSERT_TRUE(answers[2]["ok"].is_array()) << run.out;
  bool found = false;
  // Searches the whole answer, so the test does not depend on the list's position or on what else
  // is there.
  for (const auto& list : answers[2]["ok"]) found = found || list["name"] == "Spring";
  EXPECT_TRUE(found) << run.out;
  // Keys keep their declared order on the way out.
  auto first = run.out.substr(0, run.out.find('\n'));
  EXPECT_LT(first.find("\"id\":"), first.find("\"name\":")) << first;
  EXPECT_LT(first.find("\"name\":"), first.find("\"purpose\":")) << first;
}

TEST(CommandHostProgram, GetSettingsAnswersTheSettingsRecord) {
  test::TempDir scratch;
  auto run = run_host(scratch.path(), "{\"id\":1,\"cmd\":\"get_settings\"}\n", scratch);
  ASSERT_EQ(run.code, 0) << run.err;
  auto answers = parse_lines(run.out);
  ASSERT_EQ(answers.size(), 1u) << run.out;
  // A missing "ok" reads as null here, so an error answer fails this check with the output shown.
  ASSERT_TRUE(answers[0]["ok"].is_object()) << run.out;
  EXPECT_TRUE(answers[0]["ok"].contains("backgroundMode")) << run.out;
}

// Repeats the depth refusals against the real process, where a crash would show as a non-zero code
// and a missing third answer.
TEST(CommandHostProgram, HostileLinesGetAnswersAndTheHostKeepsServing) {
  test::TempDir scratch;
  const std::string deep_id = "{\"id\":" + nested_array(90'000) + ",\"cmd\":\"nope\"}\n";
  const std::string deep_custom = R"({"id":2,"cmd":"save_contact","args":{"input":{"listId":1,"email":"a@b.c","customFields":)" +
                                  nested_array(1'000'000) + "}}}\n";
  auto run = run_host(scratch.path(), deep_id + deep_custom + "{\"id\":3,\"cmd\":\"runtime_status\"}\n", scratch);
  ASSERT_EQ(run.code, 0) << run.err;
  auto answers = parse_lines(run.out);
  ASSERT_EQ(answers.size(), 3u) << run.out;
  EXPECT_EQ(answers[0]["id"], nullptr);
  EXPECT_EQ(answers[0]["error"], "The command line nests its values too deeply.");
  // Equal in full, id included: the second line's id 2 is not echoed.
  EXPECT_EQ(answers[1], answers[0]);
  EXPECT_EQ(answers[2]["id"], 3);
  EXPECT_TRUE(answers[2].contains("ok")) << run.out;
}
