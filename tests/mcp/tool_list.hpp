// The tools a "tools/list" answer must hold: the router's, sorted by name.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/server.hpp"

namespace zentho::test {

inline std::vector<std::string> expected_tool_names() {
    std::vector<std::string> names;
    for (const auto& tool : mcp::tool_router()) names.push_back(tool.name);
    std::ranges::sort(names);
    return names;
}

// The names of a "tools/list" result's tools, in the order given.
inline std::vector<std::string> tool_names(const nlohmann::json& tools) {
    std::vector<std::string> names;
    for (const auto& tool : tools) names.push_back(tool.at("name").get<std::string>());
    return names;
}

}  // namespace zentho::test
