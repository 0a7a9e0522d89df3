#pragma once
// The command registry: the one handler through which the interface reaches the backend.
// A command is a name, a kind (answered inline, synchronous, asynchronous), the arguments it reads
// in order, and a function. Rows live in shell/command_table.cpp; see the comment atop that file.
// The readers of the application state (`arg::state`) live beside it, in sending/app_state_args.hpp.
//
// Arguments are decoded here, one by one in the declared order; the first that fails answers the
// call and the function is not called. Argument-error texts name the command and the key and the
// JSON kinds involved, never a value: settings and accounts carry secrets.
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "runtime/app.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sinks.hpp"

#include "storage/models/json.hpp"

namespace quillmarsh::runtime {

enum class CommandKind { answered_inline, synchronous, asynchronous };

enum class ArgKind {
  state,
  app,
  text,
  optional_text,
  integer,
  optional_integer,
  boolean,
  optional_boolean,
  integer_list,
  optional_text_list,
  record,
};

std::string_view kind_name(CommandKind kind);
std::string_view kind_name(ArgKind kind);

struct ArgInfo {
  std::string key;  // "state" and "app" for the two arguments that never come from the object
  ArgKind kind;
  std::string record;  // the record type's name, for input records
  bool operator==(const ArgInfo&) const = default;
};

struct CommandInfo {
  std::string name;
  CommandKind kind;
  std::vector<ArgInfo> args;
  bool operator==(const CommandInfo&) const = default;
};

// One call as the shell delivers it.
struct Call {
  App app;
  std::string command;
  nlohmann::json args;  // normally an object; anything else fails the first key read
};

// Success carries the answer's JSON text; failure the error text (sent as a JSON string).
using Answer = Result<std::string>;
using Resolver = std::move_only_function<void(Answer)>;

// Texts of the registry's own failures.
std::string command_not_found_text(std::string_view command);
std::string state_not_managed_text(std::string_view command, std::string_view key);
std::string argument_error_text(std::string_view command, std::string_view key, std::string_view explanation);
// The answer for a function that threw, which no function should.
std::string internal_failure_text(std::string_view command);

// Writes the answer's JSON text; a value that cannot be written fails with the writer's text.
Answer write_answer(const Json& value);

// ---- Turning a function's value into the answer's JSON ----

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<std::expected<T, std::string>> : std::true_type {};

template <class T>
Json answer_json(const T& value);

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

template <class T>
Json answer_json(const T& value) {
  if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return Json(value);
  } else if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, std::nullptr_t>) {
    return nullptr;
  } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> || std::is_convertible_v<T, std::string_view>) {
    return Json(value);
  } else if constexpr (detail::is_optional<T>::value) {
    if (!value) return nullptr;
    return answer_json(*value);
  } else if constexpr (detail::is_vector<T>::value) {
    Json list = Json::array();
    for (const auto& item : value) list.push_back(answer_json(item));
    return list;
  } else {
    return models::to_json(value);
  }
}

// A function's return: Status, Result<T> or a plain value.
template <class R>
Result<Json> to_answer(R&& returned) {
  using V = std::remove_cvref_t<R>;
  if constexpr (is_result<V>::value) {
    if (!returned) return fail(std::move(returned).error());
    if constexpr (std::is_void_v<typename V::value_type>) {
      return Json(nullptr);
    } else {
      return answer_json(*returned);
    }
  } else {
    return answer_json(returned);
  }
}

// An answer the command wrote as JSON text itself, row by row: a list of a few hundred thousand
// rows never becomes a tree of values beside its text.
struct JsonText {
  std::string text;
};

// The answer text of a function's return.
template <class R>
Answer answer_text(R&& returned) {
  using V = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<V, Result<JsonText>>) {
    if (!returned) return fail(std::move(returned).error());
    return std::move(returned->text);
  } else {
    auto answer = to_answer(std::forward<R>(returned));
    if (!answer) return fail(std::move(answer).error());
    return write_answer(*answer);
  }
}

// ---- Argument descriptors (the columns of a row) ----

namespace detail {
// The value under `key`, or null when the key is absent (`present` tells which).
struct Lookup {
  const nlohmann::json* value = nullptr;
  bool object = true;  // false when the argument object is not a JSON object
};
Lookup look_up(const Call& call, std::string_view key);
// The explanation for a value that is not the expected kind ("expected an integer, found a string").
std::string mismatch(std::string_view expected, const nlohmann::json& found);
std::string missing(std::string_view command, std::string_view key);
std::string not_an_object();
bool is_int64(const nlohmann::json& value);
std::string record_type_name(const char* mangled);
// A record reader's explanation with the offending value left out: "invalid type: string, expected i64".
std::string without_values(std::string_view explanation);

template <class T>
using Read = Result<T>;

// The record reader's view of a parsed value that moves strings and free values out instead of
// copying them: a record may carry a whole file. What is left of the value is for destroying.
class TakingNode {
 public:
  explicit TakingNode(const nlohmann::json& value) : value_(&value), read_(value) {}
  models::detail::Kind kind() const { return read_.kind(); }
  bool boolean() const { return read_.boolean(); }
  std::int64_t integer() const { return read_.integer(); }
  std::uint64_t big_integer() const { return read_.big_integer(); }
  double floating() const { return read_.floating(); }
  std::string string() const { return std::move(const_cast<std::string&>(read_.string())); }
  std::size_t size() const { return read_.size(); }
  TakingNode element(std::size_t i) const { return TakingNode((*value_)[i]); }
  template <class F>
  void members(F&& f) const {
    for (auto it = value_->begin(); it != value_->end(); ++it) {
      if (!f(std::string_view(it.key()), TakingNode(it.value()), std::size_t{0})) return;
    }
  }
  std::size_t start() const { return 0; }
  std::size_t end() const { return 0; }
  nlohmann::json to_value() const { return nlohmann::json(std::move(const_cast<nlohmann::json&>(*value_))); }

 private:
  const nlohmann::json* value_;
  models::detail::JsonNode<nlohmann::json> read_;
};

template <class T>
Result<T> take_record(nlohmann::json& value) {
  auto read = models::detail::Codec<T>::read(TakingNode(value));
  if (!read) return fail(std::move(read.error().message));
  return std::move(*read);
}

// Reads a required or optional value of one JSON kind with `convert` (nullopt when the kind is wrong).
template <class T, class Convert>
Read<std::optional<T>> read_value(const Call& call, std::string_view key, bool optional, std::string_view expected,
                                  Convert convert) {
  auto found = look_up(call, key);
  if (!found.object) return fail(argument_error_text(call.command, key, not_an_object()));
  if (found.value == nullptr) {
    if (optional) return std::optional<T>{};
    return fail(argument_error_text(call.command, key, missing(call.command, key)));
  }
  if (found.value->is_null() && optional) return std::optional<T>{};
  std::string explanation;
  std::optional<T> converted = convert(*found.value, explanation);
  if (!converted) {
    if (explanation.empty()) explanation = mismatch(expected, *found.value);
    return fail(argument_error_text(call.command, key, explanation));
  }
  return converted;
}

std::optional<std::string> as_text(const nlohmann::json& value, std::string&);
std::optional<std::int64_t> as_integer(const nlohmann::json& value, std::string&);
std::optional<bool> as_boolean(const nlohmann::json& value, std::string&);
std::optional<std::vector<std::int64_t>> as_integer_list(const nlohmann::json& value, std::string&);
std::optional<std::vector<std::string>> as_text_list(const nlohmann::json& value, std::string&);
}  // namespace detail

namespace arg {

// The application handle; never fails.
struct Application {
  using Held = App;
  ArgInfo info() const { return {"app", ArgKind::app, {}}; }
  Result<Held> read(const Call& call) const { return call.app; }
  static App& pass(Held& held) { return held; }
};
inline constexpr Application app{};

// A plain value under its key; optional kinds read an absent key or null as not given.
template <class V, ArgKind Kind, bool Optional>
struct Value {
  using Held = std::conditional_t<Optional, std::optional<V>, V>;
  std::string_view key;
  std::string_view expected;
  std::optional<V> (*convert)(const nlohmann::json&, std::string&);

  ArgInfo info() const { return {std::string(key), Kind, {}}; }
  Result<Held> read(const Call& call) const {
    auto value = detail::read_value<V>(call, key, Optional, expected, convert);
    if (!value) return fail(std::move(value).error());
    if constexpr (Optional) {
      return std::move(*value);
    } else {
      return std::move(**value);
    }
  }
  static Held&& pass(Held& held) { return std::move(held); }
};

using Text = Value<std::string, ArgKind::text, false>;
using OptionalText = Value<std::string, ArgKind::optional_text, true>;
using Integer = Value<std::int64_t, ArgKind::integer, false>;
using OptionalInteger = Value<std::int64_t, ArgKind::optional_integer, true>;
using Boolean = Value<bool, ArgKind::boolean, false>;
using OptionalBoolean = Value<bool, ArgKind::optional_boolean, true>;
using IntegerList = Value<std::vector<std::int64_t>, ArgKind::integer_list, false>;
using OptionalTextList = Value<std::vector<std::string>, ArgKind::optional_text_list, true>;

inline constexpr Text text(std::string_view key) { return {key, "a string", detail::as_text}; }
inline constexpr OptionalText optional_text(std::string_view key) { return {key, "a string", detail::as_text}; }
inline constexpr Integer integer(std::string_view key) { return {key, "an integer", detail::as_integer}; }
inline constexpr OptionalInteger optional_integer(std::string_view key) {
  return {key, "an integer", detail::as_integer};
}
inline constexpr Boolean boolean(std::string_view key) { return {key, "a boolean", detail::as_boolean}; }
inline constexpr OptionalBoolean optional_boolean(std::string_view key) {
  return {key, "a boolean", detail::as_boolean};
}
inline constexpr IntegerList integer_list(std::string_view key) {
  return {key, "an array of integers", detail::as_integer_list};
}
inline constexpr OptionalTextList optional_text_list(std::string_view key) {
  return {key, "an array of strings", detail::as_text_list};
}

// An input record read whole by its own reader, from an object or an array of its fields.
template <class T>
struct Record {
  std::string_view key;
  using Held = T;
  ArgInfo info() const {
    if constexpr (models::Described<T>) {
      return {std::string(key), ArgKind::record, std::string(models::Schema<T>::name)};
    } else {
      return {std::string(key), ArgKind::record, detail::record_type_name(typeid(T).name())};
    }
  }
  Result<T> read(Call& call) const {
    auto found = detail::look_up(call, key);
    if (!found.object) return fail(argument_error_text(call.command, key, detail::not_an_object()));
    if (found.value == nullptr) return fail(argument_error_text(call.command, key, detail::missing(call.command, key)));
    if (!found.value->is_object() && !found.value->is_array()) {
      return fail(argument_error_text(call.command, key, detail::mismatch("an object or an array", *found.value)));
    }
    // Taken, not copied: a record may carry a whole file, and no other argument reads its key.
    auto record = detail::take_record<T>(*call.args.find(key));
    if (!record) return fail(argument_error_text(call.command, key, detail::without_values(record.error())));
    return std::move(*record);
  }
  static T&& pass(Held& held) { return std::move(held); }
};
template <class T>
constexpr Record<T> record(std::string_view key) {
  return {key};
}

}  // namespace arg

template <class D>
concept ArgDescriptor = requires(const D& d, Call& call, typename D::Held& held) {
  { d.info() } -> std::same_as<ArgInfo>;
  { d.read(call) } -> std::same_as<Result<typename D::Held>>;
  D::pass(held);
};

class Registry {
 public:
  // Answered inside the handler, on the command thread.
  template <class F, ArgDescriptor... D>
  void add_inline(std::string name, F function, D... args) {
    add<CommandKind::answered_inline>(std::move(name), std::move(function), args...);
  }
  // Runs to its end on the command thread.
  template <class F, ArgDescriptor... D>
  void add_sync(std::string name, F function, D... args) {
    add<CommandKind::synchronous>(std::move(name), std::move(function), args...);
  }
  // Runs as a task on the runtime (a plain function on a worker, or a coroutine when it returns
  // a Task) and answers when done; arguments are read inside the task.
  template <class F, ArgDescriptor... D>
  void add_async(std::string name, F function, D... args) {
    add<CommandKind::asynchronous>(std::move(name), std::move(function), args...);
  }

  // True when the name is a registered command: the resolver is then called exactly once, now or
  // later. False leaves the resolver uncalled for the shell to answer with the not-found text.
  bool handle(const App& app, std::string_view name, nlohmann::json args, Resolver& resolve) const;

  // As `handle`, for a caller on the window's thread: an asynchronous command starts its task on the
  // runtime there, every other command goes to the command thread, where its resolver is called.
  // Memory a command left free is given back to the system after it. `started`, when given, is called
  // as the command begins to run (at once for an asynchronous one), on the thread that runs it.
  bool dispatch(const App& app, std::string_view name, nlohmann::json args, Resolver& resolve,
                std::function<void()> started = {}) const;

  // Lanes of `dispatch`. Commands run on the command thread one at a time, in the order they came;
  // while a command marked long work runs there and nothing waits behind it, a command marked as a
  // read runs beside it on the read thread instead of waiting its end. A read never passes a command
  // that has not started, so it always sees what was asked before it (a long command excepted).
  void mark_reads(std::initializer_list<std::string_view> names);
  void mark_long_work(std::initializer_list<std::string_view> names);
  // Whether `dispatch` may run the command beside long work, and whether it is long work.
  bool is_read(std::string_view name) const;
  bool is_long_work(std::string_view name) const;

  // The kind of a registered command.
  std::optional<CommandKind> kind_of(std::string_view name) const;

  // Every registered command, sorted by name.
  std::vector<CommandInfo> commands() const;
  bool contains(std::string_view name) const { return table_.find(name) != table_.end(); }

 private:
  enum class Lane { ordered, read, long_work };
  struct Entry {
    CommandInfo info;
    std::function<void(Call, Resolver)> run;
    Lane lane = Lane::ordered;
  };
  void mark(std::initializer_list<std::string_view> names, Lane lane);

  template <CommandKind Kind, class F, class... D>
  void add(std::string name, F function, D... args) {
    constexpr bool returns_task =
        is_task<std::remove_cvref_t<decltype(invoke_with(function, std::declval<Holders<D...>&>(), args...))>>::value;
    static_assert(Kind == CommandKind::asynchronous || !returns_task, "only asynchronous commands may be coroutines");
    CommandInfo info{name, Kind, {args.info()...}};
    std::function<void(Call, Resolver)> run;
    if constexpr (Kind != CommandKind::asynchronous) {
      run = [function, args...](Call call, Resolver resolve) mutable { resolve(run_now(function, call, args...)); };
    } else if constexpr (returns_task) {
      run = [function, args...](Call call, Resolver resolve) mutable {
        Runtime& runtime = call.app.runtime();
        runtime.spawn(run_task(function, std::move(call), std::move(resolve), args...));
      };
    } else {
      run = [function, args...](Call call, Resolver resolve) mutable {
        Runtime& runtime = call.app.runtime();
        runtime.spawn([function, args..., call = std::move(call), resolve = std::move(resolve)]() mutable {
          resolve(run_now(function, call, args...));
        });
      };
    }
    insert(Entry{std::move(info), std::move(run)});
  }

  void insert(Entry entry);

  template <class... D>
  using Holders = std::tuple<std::optional<typename D::Held>...>;

  // Reads the arguments in order, stopping at the first failure.
  template <class... D>
  static Status read_all(Call& call, Holders<D...>& held, const D&... args) {
    Status status;
    auto read_one = [&](auto& slot, const auto& descriptor) {
      auto value = descriptor.read(call);
      if (!value) {
        status = fail(std::move(value).error());
        return false;
      }
      slot.emplace(std::move(*value));
      return true;
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      static_cast<void>((read_one(std::get<I>(held), args) && ...));
    }(std::index_sequence_for<D...>{});
    return status;
  }

  template <class F, class... D>
  static decltype(auto) invoke_with(F& function, Holders<D...>& held, const D&...) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) -> decltype(auto) {
      return std::invoke(function, D::pass(*std::get<I>(held))...);
    }(std::index_sequence_for<D...>{});
  }

  template <class F, class... D>
  static Answer run_now(F& function, Call& call, const D&... args) {
    try {
      Holders<D...> held;
      if (auto status = read_all(call, held, args...); !status) return fail(std::move(status).error());
      return answer_text(invoke_with(function, held, args...));
    } catch (...) {
      return fail(internal_failure_text(call.command));
    }
  }

  template <class F, class... D>
  static Task<void> run_task(F function, Call call, Resolver resolve, D... args) {
    Answer answer = fail(internal_failure_text(call.command));
    try {
      Holders<D...> held;
      if (auto status = read_all(call, held, args...); !status) {
        answer = fail(std::move(status).error());
      } else {
        answer = answer_text(co_await invoke_with(function, held, args...));
      }
    } catch (...) {
      answer = fail(internal_failure_text(call.command));
    }
    resolve(std::move(answer));
  }

  std::map<std::string, Entry, std::less<>> table_;
};

}  // namespace quillmarsh::runtime
