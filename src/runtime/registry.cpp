/*
 * Looks up a command by name and runs its row, either on the caller's thread through `handle` or
 * on one of two single-thread lanes through `dispatch`. Rows enter through `insert` and take their
 * lane from `mark` afterwards; the lane matters to `dispatch` alone. The two lanes share a
 * mutex-guarded record of what is queued and whether long work is running, which decides if a read
 * may run beside it. The helpers below decode JSON arguments for the templates in the header and
 * word the failures, naming JSON kinds instead of values.
 */
#include "runtime/registry.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/memory.hpp"

namespace quillmarsh::runtime {

std::string_view kind_name(CommandKind kind) {
  switch (kind) {
    case CommandKind::answered_inline: return "inline";
    case CommandKind::synchronous: return "sync";
    case CommandKind::asynchronous: return "async";
  }
  // Reached only by a value outside the enumerators. Without a default label in the switch,
  // compilers can warn when a new kind is not handled.
  return "unknown";
}

std::string_view kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::state: return "state";
    case ArgKind::app: return "app";
    case ArgKind::text: return "text";
    case ArgKind::optional_text: return "optional text";
    case ArgKind::integer: return "integer";
    case ArgKind::optional_integer: return "optional integer";
    case ArgKind::boolean: return "boolean";
    case ArgKind::optional_boolean: return "optional boolean";
    case ArgKind::integer_list: return "list of integers";
    case ArgKind::optional_text_list: return "optional list of texts";
    case ArgKind::record: return "input record";
  }
  return "unknown";
}

std::string command_not_found_text(std::string_view command) {
  // Dumping the name as JSON quotes and escapes it, so `foo` gives `Command "foo" not found.` The
  // replace handler swaps invalid UTF-8 for a replacement character; the default handler would
  // throw here.
  return "Command " + nlohmann::json(std::string(command)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         " not found.";
}

std::string state_not_managed_text(std::string_view command, std::string_view key) {
  std::string text = "The state `";
  text.append(key).append("` of command `").append(command).append("` is not managed yet.");
  return text;
}

// For command `save`, key `id` and a text value this gives: Invalid arguments for command `save`,
// key `id`: expected an integer, found a string.
std::string argument_error_text(std::string_view command, std::string_view key, std::string_view explanation) {
  std::string text = "Invalid arguments for command `";
  text.append(command).append("`, key `").append(key).append("`: ").append(explanation);
  return text;
}

// Carries the command's name only; the text of the caught exception is not passed on.
std::string internal_failure_text(std::string_view command) {
  std::string text = "Unable to finish the command `";
  text.append(command).append("`: an unexpected internal failure occurred.");
  return text;
}

Answer write_answer(const Json& value) {
  try {
    // The default dump is strict and throws on invalid UTF-8, which becomes a failed answer here
    // instead of an exception in the caller.
    return value.dump();
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
}

// Inline and synchronous commands run to their end on the calling thread before this returns; an
// asynchronous one is only spawned. The resolver is moved from only once the name is found, so
// after false the caller can still use it.
bool Registry::handle(const App& app, std::string_view name, nlohmann::json args, Resolver& resolve) const {
  auto found = table_.find(name);
  if (found == table_.end()) return false;
  found->second.run(Call{app, found->first, std::move(args)}, std::move(resolve));
  return true;
}

namespace {

// The one thread of the window's synchronous commands: they run there one at a time, in the order
// they were handed over. It lives as long as the process (commands may still be queued at exit).
asio::thread_pool& command_thread() {
  // Allocated and never deleted, so no static destructor stops and joins the pool at exit.
  static auto* thread = new asio::thread_pool(1);
  return *thread;
}

// Reads that answer while long work holds the command thread, one at a time in their order.
asio::thread_pool& read_thread() {
  static auto* thread = new asio::thread_pool(1);
  return *thread;
}

// What the command thread is doing, for the reads that arrive meanwhile.
struct CommandThreadState {
  std::mutex mutex;
  std::size_t waiting = 0;  // handed over, not started
  bool long_work = false;   // the running command is long work
};

CommandThreadState& command_thread_state() {
  static auto* state = new CommandThreadState;
  return *state;
}

}  // namespace

bool Registry::dispatch(const App& app, std::string_view name, nlohmann::json args, Resolver& resolve,
                        std::function<void()> started) const {
  auto found = table_.find(name);
  if (found == table_.end()) return false;
  const Entry& entry = found->second;
  // The name is copied from the table's key into the call, so the caller's `name` view need not
  // outlive this function, though the command may run later.
  Call call{app, found->first, std::move(args)};
  if (entry.info.kind == CommandKind::asynchronous) {
    if (started) started();
    entry.run(std::move(call), std::move(resolve));
    return true;
  }
  CommandThreadState& state = command_thread_state();
  {
    std::lock_guard lock(state.mutex);
    // A read goes beside only while long work is running and nothing is queued. With long work
    // running and one command waiting, `waiting` is 1 and the read queues behind that command, so
    // it sees its effects.
    if (entry.lane == Lane::read && state.long_work && state.waiting == 0) {
      asio::post(read_thread(), [run = entry.run, call = std::move(call), resolve = std::move(resolve),
                                 started = std::move(started)]() mutable {
        if (started) started();
        run(std::move(call), std::move(resolve));
        memory::give_back_free_memory();
      });
      return true;
    }
    // Counted before the post: the task may start at once, and its decrement would otherwise wrap
    // the unsigned count below zero.
    ++state.waiting;
  }
  const bool long_work = entry.lane == Lane::long_work;
  // The task holds its own copy of the row's function and lane flag, so it does not refer to the
  // table. Capturing `state` by reference is sound because that object is never destroyed.
  asio::post(command_thread(), [run = entry.run, call = std::move(call), resolve = std::move(resolve), long_work, &state,
                                started = std::move(started)]() mutable {
               {
                 // The command leaves the queue and sets the flag in one locked step, so a read
                 // sees it either still waiting or running with its own flag, never in between.
                 std::lock_guard lock(state.mutex);
                 --state.waiting;
                 state.long_work = long_work;
               }
               if (started) started();
               run(std::move(call), std::move(resolve));
               {
                 std::lock_guard lock(state.mutex);
                 state.long_work = false;
               }
               // Comes after `run` returned, when the call's arguments and the resolver passed to
               // it by value are already destroyed and their memory can be given back.
               memory::give_back_free_memory();
             });
  return true;
}

void Registry::mark(std::initializer_list<std::string_view> names, Lane lane) {
  for (const auto name : names) {
    auto found = table_.find(name);
    // A name without a row is a fault of the table, caught by its tests.
    if (found != table_.end() && found->second.info.kind != CommandKind::asynchronous) found->second.lane = lane;
  }
}

void Registry::mark_reads(std::initializer_list<std::string_view> names) { mark(names, Lane::read); }
void Registry::mark_long_work(std::initializer_list<std::string_view> names) { mark(names, Lane::long_work); }

std::optional<CommandKind> Registry::kind_of(std::string_view name) const {
  auto found = table_.find(name);
  if (found == table_.end()) return std::nullopt;
  return found->second.info.kind;
}

bool Registry::is_read(std::string_view name) const {
  auto found = table_.find(name);
  return found != table_.end() && found->second.lane == Lane::read;
}

bool Registry::is_long_work(std::string_view name) const {
  auto found = table_.find(name);
  return found != table_.end() && found->second.lane == Lane::long_work;
}

std::vector<CommandInfo> Registry::commands() const {
  std::vector<CommandInfo> all;
  all.reserve(table_.size());
  for (const auto& [name, entry] : table_) all.push_back(entry.info);
  return all;
}

void Registry::insert(Entry entry) {
  // Copied first, since the entry holding the name is itself moved in the next call.
  auto name = entry.info.name;
  // A second row of the same name replaces the first whole, including its lane, so marks must
  // follow the adding of the commands.
  table_.insert_or_assign(std::move(name), std::move(entry));
}

namespace detail {

// Tells three cases apart: arguments that are no object, an absent key, and a value found. An
// explicit null counts as found. The pointer refers into `call.args` and holds only while they are
// left unchanged.
Lookup look_up(const Call& call, std::string_view key) {
  if (!call.args.is_object()) return {nullptr, false};
  auto found = call.args.find(key);
  if (found == call.args.end()) return {nullptr, true};
  return {&*found, true};
}

namespace {
std::string_view kind_of(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null: return "null";
    case T::boolean: return "a boolean";
    case T::number_integer: return "an integer";
    // The parser stores non-negative integers as unsigned, so a plain 5 arrives here too; only
    // values above 9223372036854775807 get the second wording.
    case T::number_unsigned: return is_int64(value) ? "an integer" : "an integer above the signed 64-bit range";
    case T::number_float: return "a number with a fraction or an exponent";
    case T::string: return "a string";
    case T::array: return "an array";
    case T::object: return "an object";
    case T::binary: return "binary data";
    case T::discarded: break;
  }
  return "an unreadable value";
}
}  // namespace

std::string mismatch(std::string_view expected, const nlohmann::json& found) {
  std::string text = "expected ";
  text.append(expected).append(", found ").append(kind_of(found)).append(".");
  return text;
}

std::string missing(std::string_view command, std::string_view key) {
  std::string text = "command `";
  text.append(command).append("` is missing the required key `").append(key).append("`.");
  return text;
}

std::string not_an_object() { return "the arguments are not a JSON object."; }

bool is_int64(const nlohmann::json& value) {
  // Tested first because `is_number_integer` is also true for unsigned values, and
  // 9223372036854775808 would pass it and not fit the signed type.
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return value.is_number_integer();
}

std::string record_type_name(const char* mangled) {
  int status = 0;
  // `__cxa_demangle` returns memory from malloc, hence `std::free` as the deleter. If it fails,
  // the mangled name is used as it is.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // Keeps what follows the last scope, so `a::b::Foo` becomes `Foo`.
  auto last = name.rfind("::");
  return last == std::string::npos ? name : name.substr(last + 2);
}

// Turns `invalid type: string "abc", expected i64` into `invalid type: string, expected i64`: the
// lead is 14 characters, the last `, expected ` starts at 26, and the 12 characters between shrink
// to their leading kind word. Explanations with neither lead come back unchanged.
std::string without_values(std::string_view explanation) {
  for (std::string_view lead : {"invalid type: ", "invalid value: "}) {
    if (!explanation.starts_with(lead)) continue;
    // Searches from the end, so a quoted value that itself contains these words falls into the
    // part being replaced.
    auto expected = explanation.rfind(", expected ");
    if (expected == std::string_view::npos || expected < lead.size()) break;
    std::string_view found = explanation.substr(lead.size(), expected - lead.size());
    std::string_view kind = "a value";
    for (std::string_view word : {"null", "boolean", "integer", "floating point", "string", "sequence", "map"}) {
      if (found.starts_with(word)) {
        kind = word;
        break;
      }
    }
    std::string text(lead);
    text.append(kind).append(explanation.substr(expected));
    return text;
  }
  return std::string(explanation);
}

// The unnamed explanation stays empty on failure, which makes `read_value` word the mismatch
// itself. `as_integer` and `as_boolean` work the same way.
std::optional<std::string> as_text(const nlohmann::json& value, std::string&) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<std::int64_t> as_integer(const nlohmann::json& value, std::string&) {
  if (!is_int64(value)) return std::nullopt;
  return value.get<std::int64_t>();
}

std::optional<bool> as_boolean(const nlohmann::json& value, std::string&) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

// One bad element fails the whole list, and an empty array gives an empty list. A value that is no
// array leaves the explanation to `read_value`.
std::optional<std::vector<std::int64_t>> as_integer_list(const nlohmann::json& value, std::string& explanation) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::int64_t> list;
  list.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!is_int64(value[i])) {
      // Worded here because the general mismatch would only say an array was found. For `[1, "a"]`
      // it reads: expected an array of integers, found a string at position 1.
      explanation = "expected an array of integers, found " + std::string(kind_of(value[i])) + " at position " +
                    std::to_string(i) + ".";
      return std::nullopt;
    }
    list.push_back(value[i].get<std::int64_t>());
  }
  return list;
}

std::optional<std::vector<std::string>> as_text_list(const nlohmann::json& value, std::string& explanation) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> list;
  list.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A null element is refused as well, even where the list itself is optional and may be null.
    if (!value[i].is_string()) {
      explanation = "expected an array of strings, found " + std::string(kind_of(value[i])) + " at position " +
                    std::to_string(i) + ".";
      return std::nullopt;
    }
    list.push_back(value[i].get<std::string>());
  }
  return list;
}

}  // namespace detail
}  // namespace quillmarsh::runtime
