// Binding real small libraries built for the tests, and the discovery rules.
#include "core/loader.hpp"

#include <gtest/gtest.h>

#include "process.hpp"

namespace zentho {
namespace {

const std::filesystem::path kComplete = test::native_path(TEST_LIBRARY_COMPLETE);
const std::filesystem::path kNoOpenRead = test::native_path(TEST_LIBRARY_NO_OPEN_READ);
const std::filesystem::path kNoCommandResult = test::native_path(TEST_LIBRARY_NO_COMMAND_RESULT);
const std::filesystem::path kMissing = test::native_path(TEST_MISSING_LIBRARY);

class LoaderTest : public ::testing::Test {
  protected:
    void TearDown() override { test::set_env("ZENTHO_LIBRARY", std::nullopt); }
};

TEST_F(LoaderTest, LoadsACompleteLibraryAndForwardsCalls) {
    auto visa = DynVisa::load(kComplete);
    ASSERT_TRUE(visa) << visa.error().message();
    EXPECT_NE(visa->select_app_type(4), 0);
    EXPECT_NE(visa->open_rm(), 0);
    EXPECT_NE(visa->write("APPTYPE?"), 0);
    EXPECT_EQ(visa->get_command_result(), 1);
    char buffer[16] = {};
    EXPECT_EQ(visa->read(buffer, sizeof buffer), 1);
    EXPECT_EQ(std::string(buffer), "4");
    EXPECT_NE(visa->write("FAIL 1009"), 0);
    EXPECT_EQ(visa->get_command_result(), 2);
    EXPECT_EQ(visa->err_code(), 1009);
    visa->close_rm();

    // The library stays loaded even after every DynVisa is gone.
    DynVisa copy = *visa;
    EXPECT_TRUE(test::is_library_loaded(kComplete));
}

TEST_F(LoaderTest, ReportsTheFirstMissingExportAndUnloads) {
    const struct {
        const std::filesystem::path* path;
        const char* symbol;
    } cases[] = {{&kNoOpenRead, "viOpenRM"}, {&kNoCommandResult, "viGetCommandResult"}};
    for (const auto& c : cases) {
        auto visa = DynVisa::load(*c.path);
        ASSERT_FALSE(visa);
        const auto* missing = visa.error().as<Error::MissingSymbol>();
        ASSERT_NE(missing, nullptr);
        EXPECT_EQ(missing->symbol, c.symbol);
        EXPECT_EQ(visa.error().message(), "the Zentho client library at " + c.path->string() +
                                              " does not export " + c.symbol);
        EXPECT_FALSE(test::is_library_loaded(*c.path));
    }
}

TEST_F(LoaderTest, MissingFileNamesTheCallAndKeepsTheSystemMessage) {
    auto visa = DynVisa::load(kMissing);
    ASSERT_FALSE(visa);
    const auto* load = visa.error().as<Error::LibraryLoad>();
    ASSERT_NE(load, nullptr);
    EXPECT_EQ(load->path, kMissing.string());
#ifdef _WIN32
    EXPECT_EQ(load->source.call, "LoadLibraryExW failed");
    EXPECT_TRUE(load->source.os_message.ends_with("(os error 126)")) << load->source.os_message;
#else
    EXPECT_EQ(load->source.call, "dlopen failed");
    EXPECT_NE(load->source.os_message.find("No such file"), std::string::npos);
#endif
    EXPECT_EQ(visa.error().causes().size(), 2u);
}

TEST_F(LoaderTest, CandidatesAreExplicitThenEnvironmentThenDefault) {
    using Paths = std::vector<std::filesystem::path>;
#ifdef _WIN32
    const std::filesystem::path fallback = "Zentho64.dll";
#else
    const std::filesystem::path fallback = "libZentho64.so";
#endif
    EXPECT_EQ(candidate_paths(std::nullopt, std::nullopt), (Paths{fallback}));
    EXPECT_EQ(candidate_paths("a", "b"), (Paths{"a", "b", fallback}));
    EXPECT_EQ(candidate_paths("a", "a"), (Paths{"a", "a", fallback}));
    EXPECT_EQ(candidate_paths(std::nullopt, "b"), (Paths{"b", fallback}));
}

TEST_F(LoaderTest, EnvironmentVariableUnsetOrEmptyGivesNothing) {
    test::set_env("ZENTHO_LIBRARY", std::nullopt);
    EXPECT_FALSE(path_from_env());
    test::set_env("ZENTHO_LIBRARY", "");
    EXPECT_FALSE(path_from_env());
    test::set_env("ZENTHO_LIBRARY", kComplete.string());
    EXPECT_EQ(path_from_env(), kComplete);
}

TEST_F(LoaderTest, ExplicitPathIsTheOnlyOneTried) {
    test::set_env("ZENTHO_LIBRARY", kComplete.string());
    auto visa = DynVisa::discover(kMissing);
    ASSERT_FALSE(visa);
    EXPECT_EQ(visa.error().as<Error::LibraryLoad>()->path, kMissing.string());
    EXPECT_TRUE(DynVisa::discover(kComplete));
}

TEST_F(LoaderTest, DiscoveryFallsBackToTheEnvironment) {
    test::set_env("ZENTHO_LIBRARY", kComplete.string());
    EXPECT_TRUE(DynVisa::discover(std::nullopt));

    // Neither the environment's file nor the default name loads: the first failure wins.
    test::set_env("ZENTHO_LIBRARY", kMissing.string());
    auto visa = DynVisa::discover(std::nullopt);
    ASSERT_FALSE(visa);
    EXPECT_EQ(visa.error().as<Error::LibraryLoad>()->path, kMissing.string());
}

}  // namespace
}  // namespace zentho
