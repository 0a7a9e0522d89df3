#pragma once
// One JSON form per record, written and read from a single field list per record.
//
// A record declares its fields once, in declaration order:
//
//   template <> struct Schema<CampaignSmtpSelection> {
//     using R = CampaignSmtpSelection;
//     static constexpr std::string_view name = "CampaignSmtpSelection";
//     static constexpr auto fields = std::tuple{
//         field("smtpAccountId", &R::smtp_account_id),
//         field("enabled", &R::enabled),
//         field("campaignLimit", &R::campaign_limit, empty_default)};
//   };
//
// The member type gives the kind (std::string text, std::int64_t "i64", std::uint64_t "usize", bool,
// double (written only), std::optional, std::vector, std::map<std::string, X>, nlohmann::json as a
// free value, or another record). A field without a default is required, except std::optional ones,
// which read as absent when their key is left out of an object. A default (empty_default or a named
// function) is taken when the key is absent, or when the array form ends before the field.
//
// Records are written as nlohmann::ordered_json so keys keep their declaration order; converting the
// result to nlohmann::json sorts the keys, so write reply text with to_json_text (or dump the ordered
// value with models::dump).
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace quillmarsh::models {

using Json = nlohmann::ordered_json;

// Specialised once per record.
template <class T>
struct Schema;

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  M (*fallback)() = nullptr;  // the default when the key is absent; none means required
};

struct EmptyDefault {};
// The empty value of the field's type: "", false, 0, [], {} or null.
inline constexpr EmptyDefault empty_default{};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return Field<R, M>{key, member, nullptr};
}

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, EmptyDefault) {
  return Field<R, M>{key, member, +[]() { return M{}; }};
}

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, std::type_identity_t<M> (*fallback)()) {
  return Field<R, M>{key, member, fallback};
}

template <class T>
concept Described = requires {
  Schema<T>::name;
  Schema<T>::fields;
};

// Compact text of any JSON value; invalid UTF-8 becomes U+FFFD instead of throwing.
std::string dump(const Json& value);
std::string dump(const nlohmann::json& value);

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// A real number from outside as a 64-bit integer: toward zero, held to the integer range, NaN as 0.
std::int64_t clamp_to_i64(double value);

namespace detail {

enum class Kind { null, boolean, integer, big_integer, floating, string, array, object };

struct ReadError {
  std::string message;
  std::size_t at = 0;  // byte offset in the text where reading stopped (text reads only)
};

template <class T>
using Read = std::expected<T, ReadError>;

// A parsed JSON text that keeps member order, repeated keys and byte offsets.
struct TextValue {
  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t big_integer = 0;
  double floating = 0;
  std::string string;
  std::vector<TextValue> children;    // elements, or member values
  std::vector<std::string> keys;      // member keys, parallel to children
  std::vector<std::size_t> key_ends;  // offset just past each key
  std::size_t start = 0;
  std::size_t end = 0;
};

Read<TextValue> parse_text(std::string_view text);
std::string position_suffix(std::string_view text, std::size_t offset);

std::string found_integer(std::int64_t value);
std::string found_unsigned(std::uint64_t value);
std::string found_float(double value);
std::string found_string(std::string_view value);
nlohmann::json text_to_json(const TextValue& value);
void sanitize(Json& value);
bool is_valid_utf8(std::string_view text);

// Appending the compact text straight to a buffer; the same escapes and replacements as dump().
void append_string(std::string& out, std::string_view text);
void append_integer(std::string& out, std::int64_t value);
void append_unsigned(std::string& out, std::uint64_t value);
void append_real(std::string& out, double value);
void append_value(std::string& out, const nlohmann::json& value);

// The same read over a parsed nlohmann value (members in the value's own order) or a TextValue.
template <class J>
class JsonNode {
 public:
  explicit JsonNode(const J& value) : value_(&value) {}
  Kind kind() const {
    switch (value_->type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded: return Kind::null;
      case nlohmann::json::value_t::boolean: return Kind::boolean;
      case nlohmann::json::value_t::number_integer: return Kind::integer;
      case nlohmann::json::value_t::number_unsigned:
        return value_->template get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX) ? Kind::big_integer
                                                                                            : Kind::integer;
      case nlohmann::json::value_t::number_float: return Kind::floating;
      case nlohmann::json::value_t::string: return Kind::string;
      case nlohmann::json::value_t::array: return Kind::array;
      case nlohmann::json::value_t::object: return Kind::object;
      case nlohmann::json::value_t::binary: return Kind::array;
    }
    return Kind::null;
  }
  bool boolean() const { return value_->template get<bool>(); }
  std::int64_t integer() const {
    if (value_->is_number_unsigned()) return static_cast<std::int64_t>(value_->template get<std::uint64_t>());
    return value_->template get<std::int64_t>();
  }
  std::uint64_t big_integer() const { return value_->template get<std::uint64_t>(); }
  double floating() const { return value_->template get<double>(); }
  const std::string& string() const { return value_->template get_ref<const typename J::string_t&>(); }
  std::size_t size() const { return value_->is_array() ? value_->size() : 0; }
  JsonNode element(std::size_t i) const { return JsonNode((*value_)[i]); }
  // f(key, value, key_end) returns false to stop.
  template <class F>
  void members(F&& f) const {
    for (auto it = value_->begin(); it != value_->end(); ++it) {
      if (!f(std::string_view(it.key()), JsonNode(it.value()), std::size_t{0})) return;
    }
  }
  std::size_t start() const { return 0; }
  std::size_t end() const { return 0; }
  nlohmann::json to_value() const { return nlohmann::json(*value_); }

 private:
  const J* value_;
};

class TextNode {
 public:
  explicit TextNode(const TextValue& value) : value_(&value) {}
  Kind kind() const { return value_->kind; }
  bool boolean() const { return value_->boolean; }
  std::int64_t integer() const { return value_->integer; }
  std::uint64_t big_integer() const { return value_->big_integer; }
  double floating() const { return value_->floating; }
  const std::string& string() const { return value_->string; }
  std::size_t size() const { return value_->kind == Kind::array ? value_->children.size() : 0; }
  TextNode element(std::size_t i) const { return TextNode(value_->children[i]); }
  template <class F>
  void members(F&& f) const {
    for (std::size_t i = 0; i < value_->children.size(); ++i) {
      if (!f(std::string_view(value_->keys[i]), TextNode(value_->children[i]), value_->key_ends[i])) return;
    }
  }
  std::size_t start() const { return value_->start; }
  std::size_t end() const { return value_->end; }
  nlohmann::json to_value() const { return text_to_json(*value_); }

 private:
  const TextValue* value_;
};

// Where a reader that met this value stopped: past a scalar, before an array or object.
template <class Node>
std::size_t stop_at(const Node& node) {
  return node.kind() == Kind::array || node.kind() == Kind::object ? node.start() : node.end();
}

template <class Node>
std::string found(const Node& node) {
  switch (node.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return node.boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::integer: return found_integer(node.integer());
    case Kind::big_integer: return found_unsigned(node.big_integer());
    case Kind::floating: return found_float(node.floating());
    case Kind::string: return found_string(node.string());
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "null";
}

template <class Node>
std::unexpected<ReadError> invalid_type(const Node& node, std::string_view expected) {
  std::string text = "invalid type: " + found(node) + ", expected ";
  text.append(expected);
  return std::unexpected(ReadError{std::move(text), stop_at(node)});
}

template <class Node>
std::unexpected<ReadError> invalid_value(const Node& node, std::string_view expected) {
  std::string text = "invalid value: " + found(node) + ", expected ";
  text.append(expected);
  return std::unexpected(ReadError{std::move(text), stop_at(node)});
}

inline std::unexpected<ReadError> invalid_length(std::size_t n, std::string_view expected, std::size_t at) {
  std::string text = "invalid length " + std::to_string(n) + ", expected ";
  text.append(expected);
  return std::unexpected(ReadError{std::move(text), at});
}

template <class T>
struct Codec;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <>
struct Codec<std::string> {
  static Json write(const std::string& value) {
    if (is_valid_utf8(value)) return Json(value);
    return Json(valid_utf8(value));
  }
  static void append(std::string& out, const std::string& value) { append_string(out, value); }
  template <class Node>
  static Read<std::string> read(const Node& node) {
    if (node.kind() != Kind::string) return invalid_type(node, "a string");
    return node.string();
  }
};

template <>
struct Codec<bool> {
  static Json write(bool value) { return Json(value); }
  static void append(std::string& out, bool value) { out += value ? "true" : "false"; }
  template <class Node>
  static Read<bool> read(const Node& node) {
    if (node.kind() != Kind::boolean) return invalid_type(node, "a boolean");
    return node.boolean();
  }
};

template <>
struct Codec<std::int64_t> {
  static Json write(std::int64_t value) { return Json(value); }
  static void append(std::string& out, std::int64_t value) { append_integer(out, value); }
  template <class Node>
  static Read<std::int64_t> read(const Node& node) {
    if (node.kind() == Kind::integer) return node.integer();
    if (node.kind() == Kind::big_integer) return invalid_value(node, "i64");
    return invalid_type(node, "i64");
  }
};

template <>
struct Codec<std::uint64_t> {
  static Json write(std::uint64_t value) { return Json(value); }
  static void append(std::string& out, std::uint64_t value) { append_unsigned(out, value); }
  template <class Node>
  static Read<std::uint64_t> read(const Node& node) {
    if (node.kind() == Kind::big_integer) return node.big_integer();
    if (node.kind() == Kind::integer) {
      if (node.integer() < 0) return invalid_value(node, "usize");
      return static_cast<std::uint64_t>(node.integer());
    }
    return invalid_type(node, "usize");
  }
};

template <>
struct Codec<double> {
  static Json write(double value) {
    if (value != value || value - value != 0) return Json(nullptr);  // NaN or infinite
    return Json(value);
  }
  static void append(std::string& out, double value) { append_real(out, value); }
  template <class Node>
  static Read<double> read(const Node& node) {
    switch (node.kind()) {
      case Kind::floating: return node.floating();
      case Kind::integer: return static_cast<double>(node.integer());
      case Kind::big_integer: return static_cast<double>(node.big_integer());
      default: return invalid_type(node, "f64");
    }
  }
};

template <>
struct Codec<nlohmann::json> {
  static Json write(const nlohmann::json& value) {
    Json out(value);
    sanitize(out);
    return out;
  }
  static void append(std::string& out, const nlohmann::json& value) { append_value(out, value); }
  template <class Node>
  static Read<nlohmann::json> read(const Node& node) {
    return node.to_value();
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static Json write(const std::optional<T>& value) {
    if (!value) return Json(nullptr);
    return Codec<T>::write(*value);
  }
  static void append(std::string& out, const std::optional<T>& value) {
    if (value) {
      Codec<T>::append(out, *value);
    } else {
      out += "null";
    }
  }
  template <class Node>
  static Read<std::optional<T>> read(const Node& node) {
    if (node.kind() == Kind::null) return std::optional<T>();
    auto inner = Codec<T>::read(node);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Json write(const std::vector<T>& values) {
    Json out(Json::value_t::array);
    auto& array = *out.get_ptr<Json::array_t*>();
    array.reserve(values.size());
    for (const auto& v : values) array.push_back(Codec<T>::write(v));
    return out;
  }
  static void append(std::string& out, const std::vector<T>& values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ',';
      Codec<T>::append(out, values[i]);
    }
    out += ']';
  }
  template <class Node>
  static Read<std::vector<T>> read(const Node& node) {
    if (node.kind() != Kind::array) return invalid_type(node, "a sequence");
    std::vector<T> out;
    const std::size_t n = node.size();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto element = Codec<T>::read(node.element(i));
      if (!element) return std::unexpected(std::move(element.error()));
      out.push_back(std::move(*element));
    }
    return out;
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Json write(const std::map<std::string, T>& values) {
    // std::map iterates in ascending byte order of its keys, the written order.
    Json out(Json::value_t::object);
    auto& members = static_cast<Json::object_t::Container&>(*out.get_ptr<Json::object_t*>());
    members.reserve(values.size());
    for (const auto& [key, v] : values) members.emplace_back(is_valid_utf8(key) ? key : valid_utf8(key), Codec<T>::write(v));
    return out;
  }
  static void append(std::string& out, const std::map<std::string, T>& values) {
    out += '{';
    bool first = true;
    for (const auto& [key, v] : values) {
      if (!first) out += ',';
      first = false;
      append_string(out, key);
      out += ':';
      Codec<T>::append(out, v);
    }
    out += '}';
  }
  template <class Node>
  static Read<std::map<std::string, T>> read(const Node& node) {
    if (node.kind() != Kind::object) return invalid_type(node, "a map");
    std::map<std::string, T> out;
    std::optional<ReadError> error;
    node.members([&](std::string_view key, const auto& value, std::size_t) {
      auto member = Codec<T>::read(value);
      if (!member) {
        error = std::move(member.error());
        return false;
      }
      out.insert_or_assign(std::string(key), std::move(*member));  // a repeated key keeps its later value
      return true;
    });
    if (error) return std::unexpected(std::move(*error));
    return out;
  }
};

template <class Tuple, class F>
constexpr void for_each_field(const Tuple& fields, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}, std::get<I>(fields)), ...);
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <Described T>
struct Codec<T> {
  using S = Schema<T>;
  static constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(S::fields)>>;

  static std::string struct_name() { return "struct " + std::string(S::name); }
  static std::string array_name() { return struct_name() + " with " + std::to_string(count) + " elements"; }

  static Json write(const T& record) {
    Json out(Json::value_t::object);
    // Keys are unique by declaration, so members are appended without the map's lookup.
    auto& members = static_cast<Json::object_t::Container&>(*out.get_ptr<Json::object_t*>());
    members.reserve(count);
    for_each_field(S::fields, [&](auto, const auto& f) {
      using M = std::remove_cvref_t<decltype(record.*(f.member))>;
      members.emplace_back(std::string(f.key), Codec<M>::write(record.*(f.member)));
    });
    return out;
  }

  static void append(std::string& out, const T& record) {
    out += '{';
    for_each_field(S::fields, [&](auto index, const auto& f) {
      using M = std::remove_cvref_t<decltype(record.*(f.member))>;
      if (index > 0) out += ',';
      out += '"';
      out += f.key;  // declared keys are plain ASCII
      out += "\":";
      Codec<M>::append(out, record.*(f.member));
    });
    out += '}';
  }

  template <class Node>
  static Read<T> read(const Node& node) {
    if (node.kind() == Kind::object) return read_object(node);
    if (node.kind() == Kind::array) return read_array(node);
    return invalid_type(node, struct_name());
  }

  template <class Node>
  static Read<T> read_object(const Node& node) {
    T out{};
    std::array<bool, count> seen{};
    std::optional<ReadError> error;
    node.members([&](std::string_view key, const auto& value, std::size_t key_end) {
      for_each_field(S::fields, [&](auto index, const auto& f) {
        if (error || f.key != key) return;
        if (seen[index]) {
          error = ReadError{"duplicate field `" + std::string(f.key) + "`", key_end};
          return;
        }
        using M = std::remove_cvref_t<decltype(out.*(f.member))>;
        auto v = Codec<M>::read(value);
        if (!v) {
          error = std::move(v.error());
          return;
        }
        out.*(f.member) = std::move(*v);
        seen[index] = true;
      });
      return !error;
    });
    if (error) return std::unexpected(std::move(*error));
    for_each_field(S::fields, [&](auto index, const auto& f) {
      if (error || seen[index]) return;
      using M = std::remove_cvref_t<decltype(out.*(f.member))>;
      if (f.fallback) {
        out.*(f.member) = f.fallback();
      } else if constexpr (IsOptional<M>::value) {
        out.*(f.member) = std::nullopt;
      } else {
        error = ReadError{"missing field `" + std::string(f.key) + "`", node.end()};
      }
    });
    if (error) return std::unexpected(std::move(*error));
    return out;
  }

  template <class Node>
  static Read<T> read_array(const Node& node) {
    T out{};
    const std::size_t given = node.size();
    std::optional<ReadError> error;
    std::size_t short_at = count;
    for_each_field(S::fields, [&](auto index, const auto& f) {
      if (error || short_at != count) return;
      using M = std::remove_cvref_t<decltype(out.*(f.member))>;
      if (index < given) {
        auto v = Codec<M>::read(node.element(index));
        if (!v) {
          error = std::move(v.error());
          return;
        }
        out.*(f.member) = std::move(*v);
      } else if (f.fallback) {
        out.*(f.member) = f.fallback();
      } else {
        short_at = index;
      }
    });
    if (error) return std::unexpected(std::move(*error));
    if (short_at != count) return invalid_length(short_at, array_name(), node.end());
    if (given > count) return invalid_length(given, "fewer elements in array", node.end());
    return out;
  }
};

}  // namespace detail

// The JSON form of a record, list, map or plain value. Never throws.
template <class T>
Json to_json(const T& value) {
  return detail::Codec<T>::write(value);
}

// The compact JSON text of a record, list, map or plain value. Never throws.
template <class T>
std::string to_json_text(const T& value) {
  std::string out;
  detail::Codec<T>::append(out, value);
  return out;
}

// Reads a parsed JSON value: objects by key (undeclared keys skipped), arrays by position.
template <class T>
Result<T> from_json(const nlohmann::json& value) {
  auto read = detail::Codec<T>::read(detail::JsonNode<nlohmann::json>(value));
  if (!read) return fail(std::move(read.error().message));
  return std::move(*read);
}

template <class T>
Result<T> from_json(const nlohmann::ordered_json& value) {
  auto read = detail::Codec<T>::read(detail::JsonNode<nlohmann::ordered_json>(value));
  if (!read) return fail(std::move(read.error().message));
  return std::move(*read);
}

// Reads JSON text: one value with only blanks around it; members in text order, a repeated key fails;
// every failure ends with " at line L column C".
template <class T>
Result<T> from_json_text(std::string_view text) {
  auto tree = detail::parse_text(text);
  if (!tree) return fail(tree.error().message + detail::position_suffix(text, tree.error().at));
  auto read = detail::Codec<T>::read(detail::TextNode(*tree));
  if (!read) return fail(read.error().message + detail::position_suffix(text, read.error().at));
  return std::move(*read);
}

}  // namespace quillmarsh::models
