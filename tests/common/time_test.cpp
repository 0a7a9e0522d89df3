#include "common/time.hpp"

#include <gtest/gtest.h>

namespace quillmarsh {
namespace {

using namespace std::chrono;

TEST(Rfc3339, ParsesOffsetsToTheSameInstant) {
  const auto utc = time::parse_rfc3339("2026-03-01T10:00:00Z");
  ASSERT_TRUE(utc.has_value());
  // Each text is 10:00 UTC once its offset is taken off: 12:30 less 2:30, 05:00 plus 5:00, and
  // 23:00 on 28 February plus 11 hours, which crosses into March because 2026 is no leap year.
  for (const char* text : {"2026-03-01T10:00:00+00:00", "2026-03-01T12:30:00+02:30", "2026-03-01t05:00:00-05:00",
                           "2026-03-01 10:00:00z", "2026-02-28T23:00:00-11:00"}) {
    const auto parsed = time::parse_rfc3339(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, *utc) << text;
  }
  EXPECT_EQ(time::format_rfc3339(*utc), "2026-03-01T10:00:00+00:00");
  // The far ends of what an instant holds.
  EXPECT_EQ(time::format_rfc3339(*time::parse_rfc3339("2261-12-31T23:59:59-23:59")), "2262-01-01T23:58:59+00:00");
  EXPECT_EQ(time::format_rfc3339(*time::parse_rfc3339("1678-01-01T00:00:00+23:59")), "1677-12-31T00:01:00+00:00");
}

TEST(Rfc3339, FractionsRoundTripInTheStoredForm) {
  const auto parsed = time::parse_rfc3339("2026-01-02T03:04:05.120+00:00");
  ASSERT_TRUE(parsed.has_value());
  // Fractions are written in groups of three digits, so .120 keeps its zero, while a digit in the
  // seventh place (100 ns) needs all nine.
  EXPECT_EQ(time::format_rfc3339(*parsed), "2026-01-02T03:04:05.120+00:00");
  EXPECT_EQ(time::format_rfc3339(*time::parse_rfc3339("2026-01-02T03:04:05.0000001Z")),
            "2026-01-02T03:04:05.000000100+00:00");
  // Digits past nanoseconds are cut, not rounded.
  EXPECT_EQ(time::format_rfc3339(*time::parse_rfc3339("2026-01-02T03:04:05.1234567899Z")),
            "2026-01-02T03:04:05.123456789+00:00");
  const auto now = time::rfc3339_now();
  EXPECT_EQ(time::format_rfc3339(*time::parse_rfc3339(now)), now);
}

TEST(Rfc3339, RefusesWhatIsNotADateTimeWithOffset) {
  for (const char* text : {"", "2026-03-01", "2026-03-01T10:00:00", "2026-03-01T10:00", "2026-3-01T10:00:00Z",
                           "2026-02-30T10:00:00Z", "2026-13-01T10:00:00Z", "2026-03-01T24:00:00Z",
                           "2026-03-01T10:60:00Z", "2026-03-01T10:00:60Z", "2026-03-01T10:00:00+0200",
                           "2026-03-01T10:00:00+24:00", "2026-03-01T10:00:00.Z", "2026-03-01T10:00:00Z ",
                           " 2026-03-01T10:00:00Z", "2026-03-01X10:00:00Z", "2026-03-01T10:00:00+02:00:00", "2999-01-01T00:00:00Z", "1600-01-01T00:00:00Z"}) {
    EXPECT_FALSE(time::parse_rfc3339(text).has_value()) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace quillmarsh
