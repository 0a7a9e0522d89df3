/*
 * Runs commands through the registry as JSON text and checks both sides of each call: what the
 * function received and what the resolver was answered. The fixture registers small functions that
 * note their decoded argument in a shared spy, and a helper sends the arguments, waits for the
 * answer and counts it. A table of cases drives the decoding checks, while separate tests cover
 * managed state, failing functions, asynchronous commands and unknown names. The last part sends
 * commands by dispatch and uses a gate and an answer log to fix the order in which reads, long
 * work and other commands finish.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>
#include <string>

#include "runtime/registry.hpp"
#include "sending/app_state_args.hpp"
#include "shell/shell_commands.hpp"
#include "storage/db.hpp"
#include "storage/models/list.hpp"

using namespace quillmarsh;
using namespace quillmarsh::runtime;
using namespace quillmarsh::shell;

namespace {

// Records whether the function ran and what it received.
struct Spy {
  // Stays 0 when decoding fails, which is how the tests show that a refused argument never reached
  // the function.
  int calls = 0;
  Json seen;
};

// Turns a decoded value back into JSON with answer_json, so one field can hold what any of the
// argument kinds produced and an empty optional can be compared as null.
template <class T>
Json seen_json(const T& value) {
  return answer_json(value);
}

// The members depend on their order: app_ is built from runtime_, so runtime_ has to be declared
// first. The constructor registers commands only; no state is managed until a test asks for it, so
// that its absence can be tested too.
class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() : runtime_(Runtime::Sizes{2, 2}), app_(runtime_, {}) {
    // One generic function serves every argument kind, because its auto parameter takes the type
    // the descriptor yields. The function captures the address of spy_ and not the local lambda's
    // surroundings, since it runs long after the constructor has returned.
    auto take = [this](const char* name, auto descriptor) {
      registry_.add_sync(name, [spy = &spy_](auto value) -> Status {
        ++spy->calls;
        spy->seen = seen_json(value);
        return {};
      }, descriptor);
    };
    take("take_text", arg::text("value"));
    take("take_optional_text", arg::optional_text("value"));
    take("take_integer", arg::integer("value"));
    take("take_optional_integer", arg::optional_integer("value"));
    take("take_boolean", arg::boolean("value"));
    take("take_optional_boolean", arg::optional_boolean("value"));
    take("take_integer_list", arg::integer_list("value"));
    take("take_optional_text_list", arg::optional_text_list("value"));
    take("take_record", arg::record<models::CreateEmailListInput>("value"));
    // The descriptors stand in the order of the function's parameters, which is also the order in
    // which the keys are read. With both keys wrong, the error names a.
    registry_.add_sync("take_two", [spy = &spy_](std::int64_t a, std::string b) -> Status {
      ++spy->calls;
      spy->seen = Json::array({a, b});
      return {};
    }, arg::integer("a"), arg::text("b"));
    // Returns the database path joined with the id, such as path#7, so the answer proves that the
    // managed state and the decoded key both arrived. The state descriptor takes no key from the
    // JSON.
    registry_.add_sync("take_state", [spy = &spy_](AppState& state, std::int64_t id) -> Result<std::string> {
      ++spy->calls;
      return state.database.path().string() + "#" + std::to_string(id);
    }, arg::state, arg::integer("id"));
    // An error returned with fail is meant for the caller and is expected back word for word, in
    // contrast to the exception thrown by the next command.
    registry_.add_sync("fails", []() -> Result<int> { return fail("Select at least one contact list."); });
    // The message marks text that must not reach the answer; the test compares with a text made
    // from the command's name alone.
    registry_.add_sync("throws", []() -> Result<int> { throw std::runtime_error("secret-bearing detail"); });
    // Doubles its argument, so that 21 must come back as 42 and an echoed input cannot pass for a
    // result.
    registry_.add_async("later", [](std::int64_t value) -> Result<std::int64_t> { return value * 2; },
                        arg::integer("value"));
  }

  // Makes an asynchronous answer look like a plain return value by blocking on a future that the
  // resolver fulfils. The name must be registered: an unknown one gets no answer, and the wait
  // would not end.
  Answer call(std::string_view name, const std::string& args_text) {
    std::promise<Answer> answered;
    auto answer = answered.get_future();
    // Incremented before the promise is set, so the wait on the future orders the write before the
    // check below, even when the answer comes from another thread.
    int resolved = 0;
    Resolver resolve = [&answered, &resolved](Answer a) {
      ++resolved;
      answered.set_value(std::move(a));
    };
    // The text has to be valid JSON, because parse throws on anything else. Arguments of the wrong
    // shape are therefore still JSON, such as a bare string or an array.
    bool handled = registry_.handle(app_, name, nlohmann::json::parse(args_text), resolve);
    EXPECT_TRUE(handled) << name;
    auto result = answer.get();
    EXPECT_EQ(resolved, 1);
    return result;
  }

  // Kept out of the constructor so that a test can first call a command while no state is managed.
  void manage_state() { app_.manage(AppState::create(Database::at_path("/data/quillmarsh.sqlite3"), app_)); }

  Runtime runtime_;
  App app_;
  Registry registry_;
  Spy spy_;
};

// An outcome without a leading "!" is the JSON expected in the spy. With one, the rest is the
// explanation of an error on the key value, and a second mark names another key: "!b!expected a
// string" means that key b failed.
struct Case {
  const char* command;
  const char* args;
  const char* outcome;  // the JSON the function received, or the argument error's explanation
};

// Builds the full error through argument_error_text, so the table only has to hold the part that
// differs from case to case.
std::string error_for(const char* command, const char* key, const std::string& explanation) {
  return argument_error_text(command, key, explanation);
}

// A missing key and null are told apart for required arguments but both give null for optional
// ones. The integer rows follow the JSON parser: 9223372036854775807 is the largest signed value,
// one more is still parsed as an unsigned integer and gets the range text, while
// 18446744073709551616 exceeds unsigned 64 bits too, becomes a floating-point number and gets the
// same text as 2.5. Even 2.0 is refused, since the way a number is written decides, not its value.
const Case kCases[] = {
    // text
    {"take_text", R"({"value":"abc"})", R"("abc")"},
    {"take_text", R"({"value":""})", R"("")"},
    {"take_text", R"({})", "!command `take_text` is missing the required key `value`."},
    {"take_text", R"({"value":null})", "!expected a string, found null."},
    {"take_text", R"({"value":5})", "!expected a string, found an integer."},
    {"take_text", R"({"value":["a"]})", "!expected a string, found an array."},
    // optional text
    {"take_optional_text", R"({})", "null"},
    {"take_optional_text", R"({"value":null})", "null"},
    {"take_optional_text", R"({"value":"x"})", R"("x")"},
    {"take_optional_text", R"({"value":5})", "!expected a string, found an integer."},
    // integer
    {"take_integer", R"({"value":-3})", "-3"},
    {"take_integer", R"({"value":0})", "0"},
    {"take_integer", R"({"value":9223372036854775807})", "9223372036854775807"},
    {"take_integer", R"({"value":-9223372036854775808})", "-9223372036854775808"},
    {"take_integer", R"({"value":2.0})", "!expected an integer, found a number with a fraction or an exponent."},
    {"take_integer", R"({"value":2.5})", "!expected an integer, found a number with a fraction or an exponent."},
    {"take_integer", R"({"value":1e3})", "!expected an integer, found a number with a fraction or an exponent."},
    {"take_integer", R"({"value":9223372036854775808})",
     "!expected an integer, found an integer above the signed 64-bit range."},
    {"take_integer", R"({"value":18446744073709551616})",
     "!expected an integer, found a number with a fraction or an exponent."},
    {"take_integer", R"({"value":"7"})", "!expected an integer, found a string."},
    {"take_integer", R"({"value":true})", "!expected an integer, found a boolean."},
    {"take_integer", R"({"value":null})", "!expected an integer, found null."},
    {"take_integer", R"({})", "!command `take_integer` is missing the required key `value`."},
    // optional integer
    {"take_optional_integer", R"({})", "null"},
    {"take_optional_integer", R"({"value":null})", "null"},
    {"take_optional_integer", R"({"value":12})", "12"},
    {"take_optional_integer", R"({"value":1e3})", "!expected an integer, found a number with a fraction or an exponent."},
    {"take_optional_integer", R"({"value":"12"})", "!expected an integer, found a string."},
    // boolean
    {"take_boolean", R"({"value":true})", "true"},
    {"take_boolean", R"({"value":false})", "false"},
    {"take_boolean", R"({"value":"true"})", "!expected a boolean, found a string."},
    {"take_boolean", R"({"value":1})", "!expected a boolean, found an integer."},
    {"take_boolean", R"({"value":null})", "!expected a boolean, found null."},
    {"take_boolean", R"({})", "!command `take_boolean` is missing the required key `value`."},
    // optional boolean
    {"take_optional_boolean", R"({})", "null"},
    {"take_optional_boolean", R"({"value":null})", "null"},
    {"take_optional_boolean", R"({"value":false})", "false"},
    {"take_optional_boolean", R"({"value":"false"})", "!expected a boolean, found a string."},
    // list of integers
    {"take_integer_list", R"({"value":[]})", "[]"},
    {"take_integer_list", R"({"value":[1,-2,9223372036854775807]})", "[1,-2,9223372036854775807]"},
    {"take_integer_list", R"({"value":[1,"2"]})", "!expected an array of integers, found a string at position 1."},
    {"take_integer_list", R"({"value":[1.5]})",
     "!expected an array of integers, found a number with a fraction or an exponent at position 0."},
    {"take_integer_list", R"({"value":[null]})", "!expected an array of integers, found null at position 0."},
    {"take_integer_list", R"({"value":"1,2"})", "!expected an array of integers, found a string."},
    {"take_integer_list", R"({"value":null})", "!expected an array of integers, found null."},
    {"take_integer_list", R"({})", "!command `take_integer_list` is missing the required key `value`."},
    // optional list of texts
    {"take_optional_text_list", R"({})", "null"},
    {"take_optional_text_list", R"({"value":null})", "null"},
    {"take_optional_text_list", R"({"value":[]})", "[]"},
    {"take_optional_text_list", R"({"value":["a","b"]})", R"(["a","b"])"},
    {"take_optional_text_list", R"({"value":["a",1]})", "!expected an array of strings, found an integer at position 1."},
    {"take_optional_text_list", R"({"value":"a"})", "!expected an array of strings, found a string."},
    // input record, from an object or an array of its fields in declared order
    {"take_record", R"({"value":{"name":"News","purpose":"Monthly","extra":1}})", R"({"name":"News","purpose":"Monthly"})"},
    {"take_record", R"({"value":["News","Monthly"]})", R"({"name":"News","purpose":"Monthly"})"},
    {"take_record", R"({"value":["News"]})", "!invalid length 1, expected struct CreateEmailListInput with 2 elements"},
    {"take_record", R"({"value":["News","Monthly","x"]})", "!invalid length 3, expected fewer elements in array"},
    {"take_record", R"({"value":{"purpose":"Monthly"}})", "!missing field `name`"},
    {"take_record", R"({"value":{"name":7,"purpose":"Monthly"}})", "!invalid type: integer, expected a string"},
    {"take_record", R"({"value":"News"})", "!expected an object or an array, found a string."},
    {"take_record", R"({"value":null})", "!expected an object or an array, found null."},
    {"take_record", R"({})", "!command `take_record` is missing the required key `value`."},
    // keys the command does not read are ignored
    {"take_integer", R"({"value":4,"other":"x","Value":"y"})", "4"},
    // the first failing key wins and later keys are not read
    {"take_two", R"({"a":"x","b":5})", "!a!expected an integer, found a string."},
    {"take_two", R"({"b":5})", "!a!command `take_two` is missing the required key `a`."},
    {"take_two", R"({"a":1,"b":5})", "!b!expected a string, found an integer."},
    {"take_two", R"({"a":1,"b":"z"})", R"([1,"z"])"},
    // an argument value that is not an object fails the first key read
    {"take_two", R"("raw bytes")", "!a!the arguments are not a JSON object."},
    {"take_two", R"([1,"z"])", "!a!the arguments are not a JSON object."},
};

}  // namespace

TEST_F(RegistryTest, EveryArgumentKindDecodesAsAgreed) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // Every case shares the fixture, so the count and the value of the case before are cleared;
    // otherwise calls would grow past 1.
    spy_ = {};
    auto answer = call(c.command, c.args);
    std::string outcome = c.outcome;
    if (outcome.starts_with("!")) {
      std::string key = "value";
      std::string explanation = outcome.substr(1);
      // Only a mark at position 2 or earlier ends a key, so a later exclamation mark in an
      // explanation is left alone. For "!a!expected an integer" the text after the first mark is
      // "a!expected an integer", the mark is found at 1, the key becomes a and the explanation
      // starts at 2.
      if (auto bang = explanation.find('!'); bang != std::string::npos && bang <= 2) {
        key = explanation.substr(0, bang);
        explanation = explanation.substr(bang + 1);
      }
      // Stops the test here, because reading error() makes sense only when there is no value.
      ASSERT_FALSE(answer.has_value()) << *answer;
      EXPECT_EQ(answer.error(), error_for(c.command, key.c_str(), explanation));
      EXPECT_EQ(spy_.calls, 0) << "the function ran despite a decoding failure";
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      // The function returns an empty Status, which is written as null whatever the argument was;
      // the decoded value has to be read from the spy.
      EXPECT_EQ(*answer, "null");
      EXPECT_EQ(spy_.calls, 1);
      // Both sides are compared as JSON values and not as text, so spacing in the table does not
      // matter.
      EXPECT_EQ(spy_.seen, Json::parse(outcome));
    }
  }
}

// Crosses five commands with five argument shapes, 25 calls in all. Each shape is wrong for each
// command, so each call has to produce an error in which the text could appear.
TEST_F(RegistryTest, ArgumentErrorsNeverEchoTheValue) {
  const char* secret = "hunter2-s3cr3t";
  for (const char* command : {"take_integer", "take_boolean", "take_integer_list", "take_optional_integer", "take_record"}) {
    // The shapes place the text as the value itself, in an array, under an unknown key, beside a
    // wrong element and inside a record field, because each is refused at a different point of
    // decoding. The loop variable is a copy, since the mark in it is replaced.
    for (std::string args : {std::string(R"({"value":"@"})"), std::string(R"({"value":["@"]})"),
                             std::string(R"({"value":{"password":"@"}})"), std::string(R"({"value":["@",5]})"),
                             std::string(R"({"value":{"name":"x","purpose":["@"]}})")}) {
      // Each shape holds exactly one "@", so replacing the first one is enough, and the result is
      // still valid JSON because the inserted text needs no escaping.
      args.replace(args.find('@'), 1, secret);
      auto answer = call(command, args);
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().find(secret), std::string::npos) << answer.error();
    }
  }
}

TEST_F(RegistryTest, StateIsLookedUpFirstAndItsAbsenceAnswersTheStateText) {
  // The arguments also lack the required id, so an error about the state and not about the key
  // shows which of the two is looked up first.
  auto missing = call("take_state", R"({})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), state_not_managed_text("take_state", "state"));
  EXPECT_EQ(spy_.calls, 0);

  // The command was registered before this point and works afterwards without being registered
  // again, so the state is looked up at the time of the call.
  manage_state();
  auto answer = call("take_state", R"({"id":7})");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The answer is JSON text, hence the quotes inside the raw string.
  EXPECT_EQ(*answer, R"("/data/quillmarsh.sqlite3#7")");
  EXPECT_EQ(spy_.calls, 1);
}

TEST_F(RegistryTest, FunctionErrorsAnswerUnchangedAndThrowsAreContained) {
  auto failed = call("fails", "{}");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Select at least one contact list.");

  // The exception must neither escape to the caller nor leave the command unanswered; call would
  // not return without an answer.
  auto thrown = call("throws", "{}");
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error(), internal_failure_text("throws"));
}

TEST_F(RegistryTest, AsyncCommandsAnswerFromATask) {
  auto answer = call("later", R"({"value":21})");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, "42");
  // A decoding error has to be answered through the same resolver, and exactly once, for an
  // asynchronous command as well.
  auto refused = call("later", R"({"value":2.0})");
  ASSERT_FALSE(refused.has_value());
}

// Names are matched exactly: a different case or a trailing space is another name. The test calls
// handle directly because the waiting helper needs a command that answers.
TEST_F(RegistryTest, UnknownNamesAreNotHandledAndLeaveTheResolverUncalled) {
  int resolved = 0;
  Resolver resolve = [&](Answer) { ++resolved; };
  EXPECT_FALSE(registry_.handle(app_, "Take_text", nlohmann::json::object(), resolve));
  EXPECT_FALSE(registry_.handle(app_, "take_text ", nlohmann::json::object(), resolve));
  EXPECT_EQ(resolved, 0);
}

TEST_F(RegistryTest, AnswersThatCannotBeWrittenFailWithTheWritersText) {
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so the function succeeds but its result cannot
  // be written as JSON. That failure must become an error answer.
  registry_.add_sync("bad_text", []() -> Result<std::string> { return std::string("\xff\xfe"); });
  auto answer = call("bad_text", "{}");
  ASSERT_FALSE(answer.has_value());
  // Only a part of the text is checked, since the rest of the message belongs to the JSON library.
  EXPECT_NE(answer.error().find("UTF-8"), std::string::npos) << answer.error();
}

TEST(ShellCommands, RuntimeStatusAnswersItsFourKeysInOrder) {
  Runtime runtime(Runtime::Sizes{1, 1});
  App app(runtime, {});
  // The byte 0xff in the path is valid in a Linux file name but not in JSON text, so the status
  // has to carry the replacement character in its place.
  auto state = AppState::create(Database::at_path("/x/\xff/quillmarsh.sqlite3"), app);
  auto status = runtime_status(state);
  // Comparing the dumped text and not the parsed value also fixes the order of the keys. The tail
  // is an ordinary string literal because a raw one would not turn \xef\xbf\xbd into bytes.
  EXPECT_EQ(status.dump(),
            R"({"appVersion":"2.3.5","platform":"linux","architecture":")" + std::string(build_architecture()) +
                "\",\"dataPath\":\"/x/\xef\xbf\xbd/quillmarsh.sqlite3\"}");
}

// A truncated sequence counts as one error: e2 82 is a valid start and gives one replacement. In
// ed a0 80 the second byte may not follow ed, since that would encode a surrogate, so each of the
// three bytes is replaced by itself. The same holds for c0 af, because c0 can never start a
// sequence.
TEST(ShellCommands, LossyTextReplacesEachBrokenSequence) {
  struct {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xc3", "a\xef\xbf\xbd"},
      {"\xe2\x82", "\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.bytes), c.text) << c.bytes;
}

namespace {

// A gate a test opens when it chooses: a command waits at it, the test waits for the command to be there.
class Gate {
 public:
  // Waiting on the condition releases the mutex, which lets the test see the arrival and open the
  // gate. If the gate is already open, the predicate holds and the command passes without
  // stopping.
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // Returns at once if the command came earlier, because the arrival is kept in a flag and not
  // only signalled.
  void wait_arrived() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_; });
  }
  // The gate is never closed again. It notifies all, since the two kinds of waiter share one
  // condition variable and a single wake-up could reach the wrong one.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  // Guards both flags; they are read and written only while it is held.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool open_ = false;
};

// Answers in the order they came, each with the command's name.
class Answers {
 public:
  // The returned function keeps a pointer to this object and its own copy of the name, so the
  // object must outlive every command it is handed to. The answer's content is dropped, as only
  // the order counts.
  Resolver resolver(std::string name) {
    return [this, name](Answer) {
      std::lock_guard lock(mutex_);
      order_.push_back(name);
      changed_.notify_all();
    };
  }
  // Names are only ever added, so a name answered before the call ends the wait at once.
  void wait_for(const std::string& name) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return std::ranges::find(order_, name) != order_.end(); });
  }
  // Returns a copy made under the lock, so the caller can compare it while further answers arrive.
  std::vector<std::string> order() {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> order_;
};

}  // namespace

// While long work holds the command thread, a read answers beside it; a read never passes a command
// that has not started, and commands of the command thread keep their order.
TEST(RegistryLanes, ReadsAnswerBesideLongWorkAndNeverPassAWaitingCommand) {
  // The gates make the order certain without sleeps: each step goes on only after the commands
  // before it are known to have reached a certain point.
  Runtime runtime(Runtime::Sizes{2, 2});
  App app(runtime, {});
  Registry registry;
  Gate long_gate;
  Gate write_gate;
  registry.add_sync("long", [&]() -> Status {
    long_gate.arrive_and_wait();
    return {};
  });
  registry.add_sync("write", [&]() -> Status {
    write_gate.arrive_and_wait();
    return {};
  });
  registry.add_sync("read", []() -> Status { return {}; });
  registry.add_sync("other_read", []() -> Status { return {}; });
  // The marks go by name, and the command write gets neither, which makes it the ordinary case
  // that later reads have to stay behind.
  registry.mark_long_work({"long"});
  registry.mark_reads({"read", "other_read"});
  EXPECT_TRUE(registry.is_read("read"));
  EXPECT_TRUE(registry.is_long_work("long"));
  EXPECT_FALSE(registry.is_read("write"));

  Answers answers;
  // Uses dispatch, which has to return while the command is still held at its gate; otherwise the
  // test could not go on to send the next one.
  const auto send = [&](const std::string& name) {
    Resolver resolve = answers.resolver(name);
    ASSERT_TRUE(registry.dispatch(app, name, nlohmann::json::object(), resolve));
  };
  send("long");
  // The long command must be running and not merely queued before the read is sent, because a read
  // may not pass a command that has not started.
  long_gate.wait_arrived();
  send("read");
  answers.wait_for("read");  // answered while the long command still waits at its gate
  EXPECT_EQ(answers.order(), std::vector<std::string>{"read"});

  // A write queued behind the long work keeps the next read behind it.
  send("write");
  // Sent while write is still waiting for the long command, so this read may not run beside the
  // long work as the first one did.
  send("other_read");
  long_gate.open();
  // Once write is at its gate, the long command has been answered, but neither write nor the read
  // behind it may be in the list yet.
  write_gate.wait_arrived();
  EXPECT_EQ(answers.order(), (std::vector<std::string>{"read", "long"}));
  write_gate.open();
  // The last command to finish, so the list is complete after this wait and can be compared as a
  // whole.
  answers.wait_for("other_read");
  EXPECT_EQ(answers.order(), (std::vector<std::string>{"read", "long", "write", "other_read"}));
}
