// Coverage for libFuzzer from code that g++ compiled.
//
// g++ 12 instruments with -fsanitize-coverage=trace-pc only: every basic block
// calls __sanitizer_cov_trace_pc(). libFuzzer no longer takes that call (it
// stops the run), so the link renames it (-Wl,--wrap) to the function below,
// which counts edges between blocks, as AFL does, in libFuzzer's "extra
// counters": a section that libFuzzer reads as coverage features after every
// input. The comparisons (-fsanitize-coverage=trace-cmp) go to libFuzzer's own
// hooks unchanged.
//
// This file is compiled without coverage, so the hook does not call itself.

#include <cstddef>
#include <cstdint>

namespace {

constexpr std::size_t kCounters = std::size_t{1} << 16;

}  // namespace

// libFuzzer finds the counters by the section's start and stop symbols.
__attribute__((section("__libfuzzer_extra_counters"), used)) std::uint8_t dockhandEdgeCounters[kCounters];

namespace {

thread_local std::uintptr_t previousBlock = 0;

}  // namespace

extern "C" void __wrap___sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    const std::uintptr_t block = (pc ^ (pc >> 16)) & (kCounters - 1);
    // Saturating: a count that wrapped to zero would hide the edge.
    std::uint8_t& counter = dockhandEdgeCounters[block ^ previousBlock];
    counter += counter != 255;
    previousBlock = block >> 1;
}

// g++ also instruments floating-point comparisons, which libFuzzer has no hook for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
