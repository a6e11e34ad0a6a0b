/*
 * Asks the processor through CPUID which instruction sets it offers, and hands out one answer,
 * worked out on the first cpu_features() call. Away from x86-64 the flags stay false.
 */
#include "core/cpu.hpp"

#if defined(__x86_64__)
#include <cpuid.h>

#include <cstdint>
#endif

namespace zentho {
namespace {

CpuFeatures ask() {
    CpuFeatures features;
#if defined(__x86_64__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return features;
    features.sse42 = (c & bit_SSE4_2) != 0;
    features.popcnt = (c & bit_POPCNT) != 0;
    // AVX registers only where the system saves them (XCR0 bits 1 and 2, read with XGETBV).
    bool avx_state = false;
    // XGETBV raises an invalid-opcode fault unless the system has enabled XSAVE, so the OSXSAVE
    // bit has to be tested before it runs.
    if ((c & bit_OSXSAVE) != 0 && (c & bit_AVX) != 0) {
        std::uint32_t low = 0, high = 0;
        __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        avx_state = (low & 0x6) == 0x6;
    }
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        features.bmi1 = (b & bit_BMI) != 0;
        features.avx2 = avx_state && (b & bit_AVX2) != 0;
    }
#endif
    return features;
}

}  // namespace

const CpuFeatures& cpu_features() {
    static const CpuFeatures features = ask();
    return features;
}

}  // namespace zentho
