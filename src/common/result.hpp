#pragma once
// Errors are values: the user's sentence, never an exception across a module boundary.
#include <expected>
#include <string>

namespace quillmarsh {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

// "Unable to " + step + ": " + cause, the shape of every storage and I/O failure.
inline std::unexpected<std::string> unable(std::string_view step, std::string_view cause) {
  std::string text = "Unable to ";
  text.append(step).append(": ").append(cause);
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace quillmarsh
