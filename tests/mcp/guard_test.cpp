// The server's least-privilege limits through its router: which tools a read-only server
// offers, and which paths the allowed folders let through to the application.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "mcp/server.hpp"
#include "tool_list.hpp"

namespace zentho::mcp {
namespace {

using namespace std::chrono_literals;

const std::set<std::string> kReaders{"capture_status", "list_devices", "query_transactions",
                                     "summarize_transactions", "wait_for_capture"};

// No client library exists here, so a call that reached the engine would fail differently.
ZenthoMcpServer server(HostLimits limits, bool inline_images = false) {
    return ZenthoMcpServer(Engine(std::nullopt, 0, SessionConfig::standard(300s)), MAX_SCAN_ROWS,
                           inline_images, std::move(limits));
}

// A path written as on Linux, spelt as this build's own host spells it: `/lab/x` is `C:\lab\x`
// on Windows; a relative path stays as it is.
std::string host(std::string path) {
    if (kNativePathStyle == PathStyle::Posix) return path;
    std::ranges::replace(path, '/', '\\');
    return path.starts_with('\\') ? "C:" + path : path;
}

NormalPath folder(const std::string& path) {
    return *normalise_path(host(path));
}

TEST(ReadOnly, OnlyTheReadersOnlyRead) {
    for (const bool inline_images : {false, true}) {
        std::set<std::string> readers;
        for (const auto& tool : tool_router(inline_images))
            if (tool.only_reads) readers.insert(tool.name);
        EXPECT_EQ(readers, kReaders) << inline_images;
    }
}

TEST(ReadOnly, ListsTheReadersAndRefusesTheRestByName) {
    for (const bool inline_images : {false, true}) {
        SCOPED_TRACE(inline_images);
        const auto s = server({.read_only = true}, inline_images);
        const auto listed = test::tool_names(s.list_tools()["tools"]);
        EXPECT_EQ(listed, std::vector<std::string>(kReaders.begin(), kReaders.end()));

        for (const auto& name : test::expected_tool_names()) {
            // Arguments that would not even be read: the refusal comes first.
            const auto prepared = s.prepare_call(name, Json::array());
            ASSERT_FALSE(prepared) << name;
            if (kReaders.contains(name)) {
                EXPECT_EQ(prepared.error().message,
                          "failed to deserialize parameters: invalid type: a list, expected an "
                          "object at `arguments`");
            } else {
                EXPECT_EQ(prepared.error(),
                          (McpError{kInvalidParams,
                                    "the tool \"" + name +
                                        "\" is not offered: zentho-mcp runs with --read-only",
                                    std::nullopt}));
            }
        }
        EXPECT_EQ(s.prepare_call("frobnicate", Json::object()).error(), tool_not_found());
        EXPECT_TRUE(s.prepare_call("capture_status", Json::object()));
    }
    // Without the limit every tool is offered.
    EXPECT_EQ(test::tool_names(server({}).list_tools()["tools"]), test::expected_tool_names());
}

TEST(AllowDir, PathsOutsideTheFoldersAreRefusedBeforeTheEngine) {
    // Windows resolves `..` on the text, Linux after following links, so there it is refused.
    const bool windows = kNativePathStyle == PathStyle::Windows;
    const char* parent =
        "it holds a .. name, which the system takes after following any link "
        "before it, so where it leads cannot be told from its text";
    const struct {
        std::string path;
        const char* reason;  // null: let through
    } cases[] = {
        {"/data/runs/x.csv", nullptr},
        {"/lab/run1.csv", nullptr},
        {"/lab//a/./b/run.txt", nullptr},
        {"/data/runs/../runs/deep/x.png", windows ? nullptr : parent},
        {"/lab//a/./b/../run.txt", windows ? nullptr : parent},
        {"/lab/../etc/x.csv", windows ? "it lies outside the allowed folders" : parent},
        {"/lab2/x.csv", "it lies outside the allowed folders"},
        {"/data/x.csv", "it lies outside the allowed folders"},
        {"/", "it lies outside the allowed folders"},
        {"run1.csv", "it is not absolute, and the folder it would start from is unknown"},
        {"../lab/run1.csv", "it is not absolute, and the folder it would start from is unknown"},
    };
    const auto dirs = std::vector{folder("/lab/"), folder("/data/runs")};
    const std::string allowed = dirs[0].text + ", " + dirs[1].text;
    for (const bool inline_images : {false, true}) {
        const auto s = server({.allowed_dirs = dirs}, inline_images);
        for (const char* tool : {"open_capture", "export_report", "export_waveform_image"}) {
            for (const auto& c : cases) {
                const std::string path = host(c.path);
                SCOPED_TRACE(std::string(tool) + " " + path);
                const auto prepared = s.prepare_call(tool, {{"path", path}});
                if (!c.reason) {
                    EXPECT_TRUE(prepared) << prepared.error().message;
                    continue;
                }
                ASSERT_FALSE(prepared);
                EXPECT_EQ(prepared.error().code, kInvalidParams);
                EXPECT_EQ(prepared.error().message, "the path \"" + path +
                                                        "\" is refused: " + c.reason +
                                                        "; the allowed folders are " + allowed);
                EXPECT_EQ(prepared.error().data,
                          (Json{{"kind", "invalid_parameter"},
                                {"retryable", false},
                                {"reason", c.reason},
                                {"path", path},
                                {"allowed_dirs", {dirs[0].text, dirs[1].text}}}));
            }
        }
    }
}

// The folders judge only the paths handed to the application; without any, a relative path
// goes on to the tool's own checks as before.
TEST(AllowDir, OnlyPathsAreJudgedAndOnlyWhenFoldersAreGiven) {
    const auto limited = server({.allowed_dirs = {folder("/lab")}});
    EXPECT_TRUE(limited.prepare_call("query_transactions", Json::object()));
    EXPECT_TRUE(limited.prepare_call("close_capture", {{"scope", "all"}}));

    const auto open = server({});
    EXPECT_TRUE(open.prepare_call("open_capture", {{"path", "run1.tlc"}}));
    EXPECT_TRUE(open.prepare_call("export_report", {{"path", host("/etc/x.csv")}}));
}

}  // namespace
}  // namespace zentho::mcp
