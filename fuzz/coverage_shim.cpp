// Lets clang's libFuzzer steer by coverage of code that GCC compiled. GCC's
// -fsanitize-coverage=trace-pc calls __sanitizer_cov_trace_pc() in every basic block; libFuzzer
// reads coverage from byte counters. Each edge (previous block, this block) is hashed to one byte
// of a counter area in the section libFuzzer collects as its extra counters. libFuzzer's own
// trace-pc callback only refuses to run; the build links a copy in which it is weak. The
// comparison hooks of -fsanitize-coverage=trace-cmp come from libFuzzer, except the floating-point ones.
#include <cstddef>
#include <cstdint>

namespace {
constexpr std::size_t kCounters = std::size_t{1} << 18;
thread_local std::uintptr_t previous = 0;
}  // namespace

extern "C" {

__attribute__((section("__libfuzzer_extra_counters"), used)) std::uint8_t quillmarsh_edge_counters[kCounters];

__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t here = (pc ^ (pc >> 15)) * 0x9E3779B97F4A7C15ull >> 40;
  ++quillmarsh_edge_counters[(here ^ previous) & (kCounters - 1)];
  previous = here >> 1;
}

__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
