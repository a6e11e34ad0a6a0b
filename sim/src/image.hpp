// Screenshots of a page's waveform area: the bus signals around the page's first transactions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "capture_file.hpp"

namespace zentho::sim {

enum class ImageFormat { Png, Bmp, Jpeg };

// Chosen from the file name's extension (.png, .bmp, .jpg or .jpeg, in any letter case).
std::optional<ImageFormat> image_format_for(std::string_view path);

// The encoded picture, or nothing when encoding failed.
std::optional<std::string> render_waveform(const Capture& capture, ImageFormat format);

}  // namespace zentho::sim
