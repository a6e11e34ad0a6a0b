// Text helpers shared by the core: strict UTF-8 checking, lossy conversion, Unicode trimming
// and lower-casing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace zentho {

// One step of UTF-8 decoding at a position.
struct Utf8Step {
    char32_t code_point;  // U+FFFD when the sequence is bad
    std::size_t length;   // bytes consumed: the whole sequence, or its longest valid start
    bool valid;
    bool incomplete;  // bad only because the input ends inside the sequence
};

// Decodes the sequence at `at` (< text.size()). With `allow_surrogates`, encoded surrogates
// (WTF-8) count as valid, which lets Windows paths with unpaired surrogates round-trip.
Utf8Step decode_utf8(std::string_view text, std::size_t at, bool allow_surrogates = false);

// The position of the first byte at or after `at` that is not ASCII; text.size() when none is.
std::size_t ascii_prefix(std::string_view text, std::size_t at = 0);

// Nothing when the bytes are valid UTF-8; otherwise where the first bad sequence starts.
std::optional<Utf8Failure> check_utf8(std::string_view bytes);

// The bytes as UTF-8, each bad sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

void append_utf8(std::string& out, char32_t code_point);

// The Unicode White_Space property.
bool is_white_space(char32_t code_point);

// The text without white space (Unicode White_Space) at either end.
std::string_view trim(std::string_view text);

// A byte with A to Z lowered and every other byte unchanged.
char ascii_lower(char c);

// Appends the full Unicode lower-case form of the text: U+0130 becomes two code points, capital
// sigma becomes final sigma at the end of a word and small sigma elsewhere, and every other
// mapping is one to one. Bytes that are not valid UTF-8 are copied unchanged.
void append_lower(std::string& out, std::string_view text);
std::string to_lower(std::string_view text);

// The form filters compare: the lower-case form with final sigma written as sigma, so that a
// text that lowers to either finds the other (Σ at a word's end lowers to ς, elsewhere to σ).
void append_caseless(std::string& out, std::string_view text);
std::string to_caseless(std::string_view text);

// A text looked for in the caseless form of many others, made caseless once. ASCII texts are
// folded as they are compared, without a lowered copy; others are lowered into a scratch string
// the caller keeps between calls.
class LowerNeedle {
  public:
    explicit LowerNeedle(std::string_view text);
    // Whether to_caseless(text) contains the needle's caseless form.
    bool found_in(std::string_view text, std::string& scratch) const;

  private:
    std::string lower_;
    bool ascii_;
};

}  // namespace zentho
