// The application types: the core's table against the simulator's, which plays the application
// each type selects, so the two cannot drift apart unseen.
#include "core/app_type.hpp"

#include <gtest/gtest.h>

#include "src/app_type.hpp"

namespace zentho {
namespace {

TEST(AppType, EveryTypeMatchesTheApplicationItSelects) {
    const auto core = app_types();
    const auto played = sim::app_types();
    ASSERT_EQ(core.size(), played.size());
    for (std::size_t i = 0; i < core.size(); ++i) {
        SCOPED_TRACE(core[i].name);
        EXPECT_EQ(core[i].number, played[i].number);
        EXPECT_EQ(core[i].name, played[i].name);
        EXPECT_EQ(core[i].server, played[i].model);
        EXPECT_EQ(server_name(core[i].number), played[i].model);
        EXPECT_EQ(find_app_type(core[i].name)->number, core[i].number);
        // Detection asks first for the report the application opens alone, when there is one.
        if (!played[i].opens_px) {
            EXPECT_EQ(core[i].first_report, ReportSource::La);
        }
    }
    EXPECT_EQ(first_report(4), ReportSource::Exerciser);
}

TEST(AppType, ANumberOutsideTheTableIsServedAsTheLastCombinedAnalyzer) {
    EXPECT_FALSE(find_app_type(999));
    EXPECT_FALSE(find_app_type("nope"));
    EXPECT_EQ(server_name(999), "Orlex_FU8K");
    EXPECT_EQ(first_report(999), ReportSource::La);
}

}  // namespace
}  // namespace zentho
