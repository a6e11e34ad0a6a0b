// The simulator keeps its own copy of the status codes, as the vendor's side would: it must name
// every code the core names, by the same name, and no other.
#include "src/status.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/status.hpp"

namespace zentho {
namespace {

TEST(SimStatus, NamesTheCoresCodesAndNoOthers) {
    int named = 0;
    for (std::int32_t code = -5; code <= 10050; ++code) {
        const Status status = Status::from_code(code);
        const std::string_view sim_name = sim::code_name(code);
        if (status.name() == StatusName::Other) {
            EXPECT_EQ(sim_name, "unnamed code") << code;
            continue;
        }
        ++named;
        EXPECT_EQ(std::string(sim_name), status.to_string()) << code;
    }
    EXPECT_GT(named, 0);
}

}  // namespace
}  // namespace zentho
