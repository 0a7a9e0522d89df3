#include "common/base64.hpp"

#include <array>

namespace quillmarsh::base64 {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> kValues = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return values;
}();

std::unexpected<std::string> invalid_symbol(unsigned char byte, std::size_t offset) {
  return fail("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

}  // namespace

Result<std::vector<std::uint8_t>> decode(std::string_view text) {
  // Symbols before any padding; a "=" is only valid in the last two places of the last quantum.
  std::size_t symbols = text.size();
  while (symbols > 0 && text[symbols - 1] == '=' && text.size() - symbols < 2) --symbols;
  for (std::size_t i = 0; i < symbols; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (kValues[byte] == kInvalid) {
      // A "=" inside the text is padding in the wrong place when only padding follows it.
      if (byte == '=' && text.find_first_not_of('=', i) == std::string_view::npos) return fail("Invalid padding");
      return invalid_symbol(byte, i);
    }
  }
  const std::size_t padding = text.size() - symbols;
  const std::size_t tail = symbols % 4;
  if (tail == 1) return fail("Invalid input length: " + std::to_string(text.size()));
  // Missing, extra or misplaced "=": the quantum count and the padding must agree exactly.
  if (text.size() % 4 != 0 || (tail == 0 && padding != 0) || (tail == 2 && padding != 2) ||
      (tail == 3 && padding != 1)) {
    return fail("Invalid padding");
  }

  // Whole quanta first, then the partial last one; attachments run to tens of megabytes.
  std::vector<std::uint8_t> bytes(symbols / 4 * 3 + (tail == 0 ? 0 : tail - 1));
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* out = bytes.data();
  const std::size_t whole = symbols - tail;
  for (std::size_t i = 0; i < whole; i += 4, out += 3) {
    const std::uint32_t chunk = (std::uint32_t{kValues[in[i]]} << 18) | (std::uint32_t{kValues[in[i + 1]]} << 12) |
                                (std::uint32_t{kValues[in[i + 2]]} << 6) | kValues[in[i + 3]];
    out[0] = static_cast<std::uint8_t>(chunk >> 16);
    out[1] = static_cast<std::uint8_t>(chunk >> 8);
    out[2] = static_cast<std::uint8_t>(chunk);
  }
  if (tail > 0) {
    std::uint32_t chunk = 0;
    for (std::size_t i = 0; i < tail; ++i) chunk |= std::uint32_t{kValues[in[whole + i]]} << (18 - 6 * i);
    // The bits left over in the last symbol must be zero, so each byte string has one encoding.
    const std::uint32_t unused = tail == 2 ? 0xFFFF : 0xFF;
    if ((chunk & unused) != 0) {
      const std::size_t last = symbols - 1;
      return fail("Invalid last symbol " + std::to_string(in[last]) + ", offset " + std::to_string(last) + ".");
    }
    out[0] = static_cast<std::uint8_t>(chunk >> 16);
    if (tail == 3) out[1] = static_cast<std::uint8_t>(chunk >> 8);
  }
  return bytes;
}

std::string encode(const std::uint8_t* data, std::size_t size) {
  std::string text((size + 2) / 3 * 4, '=');
  char* out = text.data();
  for (std::size_t i = 0; i < size; i += 3, out += 4) {
    std::uint32_t chunk = std::uint32_t{data[i]} << 16;
    if (i + 1 < size) chunk |= std::uint32_t{data[i + 1]} << 8;
    if (i + 2 < size) chunk |= data[i + 2];
    out[0] = kAlphabet[(chunk >> 18) & 63];
    out[1] = kAlphabet[(chunk >> 12) & 63];
    if (i + 1 < size) out[2] = kAlphabet[(chunk >> 6) & 63];
    if (i + 2 < size) out[3] = kAlphabet[chunk & 63];
  }
  return text;
}

}  // namespace quillmarsh::base64
