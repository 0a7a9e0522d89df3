// Text out of hostile HTML-only mail: 4 MB of "&amp;" and 1.8 MB of "<script>x</script>" (and a
// mixed page) through plain_from_html, each beside a plain byte scan of the same text (every byte
// read once and compared). Target: each under a second (the scan's ratio shows what the tags cost).
#include <cstdio>
#include <string>

#include "bench_support.hpp"
#include "inbox/parse.hpp"

namespace {

using namespace quillmarsh;

std::string repeated(const std::string& piece, std::size_t bytes) {
  std::string text;
  text.reserve(bytes + piece.size());
  while (text.size() < bytes) text += piece;
  return text;
}

// What any reading of the text costs at least.
std::size_t byte_scan(const std::string& text) {
  std::size_t marks = 0;
  for (char c : text) marks += c == '<' || c == '&' || c == '>';
  return marks;
}

}  // namespace

int main() {
  struct Case {
    const char* name;
    std::string html;
  };
  const Case cases[] = {
      {"4 MB of &amp;", repeated("&amp;", 4'000'000)},
      {"1.8 MB of <script>x</script>", repeated("<script>x</script>", 1'800'000)},
      {"1.8 MB of unclosed <script>", repeated("<script>", 1'800'000)},
      {"4 MB of a mixed page", repeated("<p style=\"x\">Hello&nbsp;<b>world</b> &#x41;&#66; &lt;tag&gt;</p>\n", 4'000'000)},
  };
  bool met = true;
  for (const auto& c : cases) {
    std::size_t length = 0, marks = 0;
    const double convert = bench::best_of(3, [&] { length = imap_client::plain_from_html(c.html).size(); });
    const double scan = bench::best_of(3, [&] { marks = byte_scan(c.html); });
    std::printf("%s: plain_from_html %.1f ms (%zu bytes out); byte scan %.2f ms (%zu marks); ratio %.1f\n", c.name,
                convert, length, scan, marks, scan > 0 ? convert / scan : 0.0);
    char figure[32], yardstick[48];
    std::snprintf(figure, sizeof figure, "%.1f ms", convert);
    std::snprintf(yardstick, sizeof yardstick, "%.2f ms byte scan", scan);
    met &= bench::row(std::string("plain_from_html, ") + c.name, figure, yardstick, scan > 0 ? convert / scan : 0.0,
                      "under 1000 ms", convert < 1000);
  }
  return met ? 0 : 2;
}
