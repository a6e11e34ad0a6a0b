// Capture files: the project's own small JSON format that *FILE:LOAD opens as a page.
// examples/README.md documents the format.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app_type.hpp"
#include "generator.hpp"
#include "report.hpp"

namespace zentho::sim {

struct Capture {
    PageKind kind = PageKind::La;
    std::string protocol = "I3C";
    std::vector<std::string> signals = {"SCL", "SDA"};
    std::vector<Row> rows;
    GeneratorSettings traffic;        // what a live capture on this page records
    std::uint64_t capture_rows = 32;  // transactions each live capture adds
};

// The most rows a generated capture may ask for; more would exhaust memory, not test anything.
inline constexpr std::uint64_t max_generated_rows = 5'000'000;

// Reads a capture from its JSON text. The error names the first thing wrong with it.
std::expected<Capture, std::string> parse_capture(std::string_view json_text);

std::expected<Capture, std::string> read_capture_file(const std::filesystem::path& path);

}  // namespace zentho::sim
