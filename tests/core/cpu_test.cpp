// The processor's features as the kernels see them agree with the compiler's own detection: a
// wrong bit would run an instruction the processor lacks, or leave a faster kernel unused.
#include "core/cpu.hpp"

#include <gtest/gtest.h>

namespace zentho {
namespace {

TEST(CpuFeatures, AgreeWithTheCompilersDetection) {
#if defined(__x86_64__)
    __builtin_cpu_init();
    const CpuFeatures& seen = cpu_features();
    EXPECT_EQ(seen.sse42, __builtin_cpu_supports("sse4.2") != 0);
    EXPECT_EQ(seen.popcnt, __builtin_cpu_supports("popcnt") != 0);
    EXPECT_EQ(seen.bmi1, __builtin_cpu_supports("bmi") != 0);
    EXPECT_EQ(seen.avx2, __builtin_cpu_supports("avx2") != 0);
#else
    GTEST_SKIP() << "only x86-64 chooses kernels at run time";
#endif
}

}  // namespace
}  // namespace zentho
