// The signatures and endings of the picture formats an application saves screenshots in.
#include "core/picture.hpp"

#include <array>
#include <cstdint>

namespace zentho {

// Finds the format whose signature opens the bytes, then tests how that format ends. Input too
// short to decide gives an empty MIME type, and a mismatch with every signature gives nothing.
// Only the two ends or the size field are checked, so whole does not promise that the picture
// decodes.
std::optional<PictureType> picture_type(std::string_view bytes) {
    struct Format {
        std::string_view signature;
        std::string_view mime_type;
    };
    static constexpr std::array<Format, 5> kFormats{{
        {"\x89PNG\r\n\x1a\n", "image/png"},
        {"\xff\xd8\xff", "image/jpeg"},
        {"GIF87a", "image/gif"},
        {"GIF89a", "image/gif"},
        {"BM", "image/bmp"},
    }};
    for (const Format& format : kFormats) {
        if (bytes.size() < format.signature.size()) {
            if (format.signature.starts_with(bytes)) return PictureType{};  // may yet be one
            continue;
        }
        if (!bytes.starts_with(format.signature)) continue;
        bool whole = false;
        if (format.mime_type == "image/png") {
            // The length is explicit because the literal starts with a NUL, where a plain C string
            // would end.
            whole = bytes.ends_with(std::string_view("\0\0\0\0IEND\xae\x42\x60\x82", 12));
        } else if (format.mime_type == "image/jpeg") {
            whole = bytes.size() >= 4 && bytes.ends_with("\xff\xd9");
        } else if (format.mime_type == "image/gif") {
            whole = bytes.size() > format.signature.size() && bytes.ends_with(';');
        } else if (bytes.size() >= 6) {  // a BMP file's header holds its size
            // Little-endian, so read from byte 5 down to 2: 36 04 00 00 gives 0x436, 1078 bytes.
            std::uint32_t size = 0;
            for (int i = 5; i >= 2; --i)
                size = size << 8 | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
            whole = size == bytes.size();
        }
        return PictureType{format.mime_type, whole};
    }
    return std::nullopt;
}

}  // namespace zentho
