// Picture files told by their first bytes, and whether they are whole.
#pragma once

#include <optional>
#include <string_view>

namespace zentho {

// What a picture file's bytes say of it: its MIME type, and whether they end as a whole file of
// that type does (a PNG's IEND chunk, a JPEG's end marker, a GIF's trailer, a BMP's size).
struct PictureType {
    std::string_view mime_type;  // empty: too few bytes yet to tell
    bool whole = false;
};

// Nothing when the bytes start as no PNG, JPEG, GIF or BMP file does.
std::optional<PictureType> picture_type(std::string_view bytes);

}  // namespace zentho
