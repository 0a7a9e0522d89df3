#pragma once
// A minimal libcurl SMTP submission: a fresh handle and connection per message, the yardstick the
// sending benchmarks measure against.
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <string>

namespace bench {

// The sink's address; the path is the name libcurl greets with, fully qualified as servers demand.
inline std::string sink_url(std::uint16_t port) {
  return "smtp://127.0.0.1:" + std::to_string(port) + "/bench.example.com";
}

struct Upload {
  const std::string* data;
  std::size_t offset = 0;
};

inline size_t read_upload(char* buffer, size_t size, size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  const size_t n = std::min(size * count, up->data->size() - up->offset);
  std::memcpy(buffer, up->data->data() + up->offset, n);
  up->offset += n;
  return n;
}

inline size_t ignore_header(char*, size_t size, size_t count, void*) { return size * count; }

inline bool curl_once(const std::string& url, const std::string& data, const char* from, const char* to) {
  CURL* c = curl_easy_init();
  curl_slist* rcpt = curl_slist_append(nullptr, to);
  Upload up{&data};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERNAME, "sender");
  curl_easy_setopt(c, CURLOPT_PASSWORD, "secret");
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from);
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(c, CURLOPT_READDATA, &up);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, ignore_header);
  const bool ok = curl_easy_perform(c) == CURLE_OK;
  curl_slist_free_all(rcpt);
  curl_easy_cleanup(c);
  return ok;
}

}  // namespace bench
