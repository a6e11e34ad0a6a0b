// What the processor offers the kernels that choose at run time.
#pragma once

namespace zentho {

// On x86-64, with the operating system's support for the AVX registers; all false elsewhere.
struct CpuFeatures {
    bool sse42 = false;
    bool popcnt = false;
    bool bmi1 = false;
    bool avx2 = false;
};

// Asked of the processor once, from two CPUID leaves. The compiler's own detection
// (__builtin_cpu_supports) would run at every start and ask a dozen leaves, each a trap to the
// hypervisor in a virtual machine: about 40 us of a start-up of one or two milliseconds.
const CpuFeatures& cpu_features();

}  // namespace zentho
