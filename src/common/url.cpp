/*
 * Splits absolute URLs into parts with libcurl and handles smaller pieces of URL text byte by
 * byte. parse owns the libcurl handle for one call and copies the parts out, so its result does
 * not depend on the handle afterwards. The functions share no state and need no order of calls.
 */
#include "common/url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>

#include "common/text.hpp"

namespace quillmarsh::url {
namespace {

struct UrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// libcurl allocates the text it hands out, so it is copied and then released with curl_free. A
// part the URL lacks comes back as an error code and becomes nullopt; with flags 0, percent
// escapes stay undecoded.
std::optional<std::string> part(CURLU* handle, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string copy(value);
  curl_free(value);
  return copy;
}

}  // namespace

Result<ParsedUrl> parse(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return fail("out of memory");
  const std::string copy(text);
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return fail(curl_url_strerror(rc));
  }
  ParsedUrl parsed;
  parsed.scheme = part(handle.get(), CURLUPART_SCHEME).value_or("");
  parsed.host = part(handle.get(), CURLUPART_HOST).value_or("");
  parsed.user = part(handle.get(), CURLUPART_USER);
  parsed.password = part(handle.get(), CURLUPART_PASSWORD);
  parsed.query = part(handle.get(), CURLUPART_QUERY);
  parsed.fragment = part(handle.get(), CURLUPART_FRAGMENT);
  parsed.path = part(handle.get(), CURLUPART_PATH).value_or("/");
  parsed.text = part(handle.get(), CURLUPART_URL).value_or("");
  return parsed;
}

std::optional<std::string> scheme_prefix(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !text::is_ascii_letter(text[0])) return std::nullopt;
  for (char c : text.substr(0, colon)) {
    if (!text::is_ascii_letter(c) && !text::is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return text::ascii_lower(text.substr(0, colon));
}

bool is_loopback_address(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string form_encode(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : value) {
    // Unsigned, so that bytes from 0x80 up still give table indexes of 0 to 15: the two bytes C3
    // A9 become %C3%A9.
    const auto byte = static_cast<unsigned char>(c);
    if (text::is_ascii_letter(c) || text::is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '*') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace quillmarsh::url
