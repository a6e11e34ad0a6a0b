// The temporary folder a program of a test writes its query exports into, and the checks on
// what it leaves there.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "simulator.hpp"

namespace zentho::sim::test {

// The simulator's endpoint, and the program's temporary folder whichever variable its platform
// reads; no library or token from the runner's environment.
inline zentho::test::EnvChanges environment(const Simulator& sim,
                                            const std::filesystem::path& temporary) {
    const std::string folder = zentho::test::native_path(temporary.string());
    return {{"ZENTHO_SIM_ENDPOINT", sim.endpoint()},
            {"ZENTHO_LIBRARY", std::nullopt},
            {"ZENTHO_MCP_TOKEN", std::nullopt},
            {"XDG_RUNTIME_DIR", std::nullopt},
            {"TMPDIR", folder},
            {"TMP", folder},
            {"TEMP", folder}};
}

inline std::vector<std::filesystem::path> exports_in(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::vector<fs::path> found;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(folder, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored))
        if (it->path().filename().string().starts_with("zentho-page-")) found.push_back(it->path());
    return found;
}

// Waits until the application has started writing a query's export.
inline bool export_started(const std::filesystem::path& folder) {
    for (int i = 0; i < 600; ++i) {
        for (const auto& file : exports_in(folder)) {
            std::error_code ignored;
            if (std::filesystem::file_size(file, ignored) > 0) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Windows removes a file the application still writes only once it lets go of it (the name
// stays until then), so the folder is looked at once the application has stopped, and for a
// while, as its process winds down. Then the folder goes.
inline void expect_no_exports(Simulator& sim, const std::filesystem::path& temporary) {
    sim.stop();
    std::vector<std::filesystem::path> left = exports_in(temporary);
    for (int i = 0; i < 200 && !left.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        left = exports_in(temporary);
    }
    EXPECT_EQ(left, std::vector<std::filesystem::path>{});
    std::error_code ignored;
    std::filesystem::remove_all(temporary, ignored);
}

}  // namespace zentho::sim::test
