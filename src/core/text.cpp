// UTF-8 decoding by maximal subparts, the way strict decoders report their first failure.
#include "core/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <span>

#include "core/cpu.hpp"

namespace zentho {
namespace {

// Text helpers built around one UTF-8 decoder, `decode_utf8`, which validating, lossy repair,
// trimming and lowering call one code point at a time, moving on by the length it returns.
// Lowering looks up single mappings in sorted range tables and settles capital sigma by scanning
// the text on both sides of it. Caseless text is lowered text with final sigma turned into plain
// sigma. `LowerNeedle` stores its needle in that form and lowers a searched text the same way, so
// that a plain byte search can match the two. Timestamps, base64 and ASCII comparison stand apart
// from this.
bool continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Lower-case mappings of Unicode 14, as runs: `count` code points from `first`, `stride` apart,
// each mapping to itself plus `delta`. Stride 2 covers the alternating upper/lower blocks.
struct LowerRun {
    char32_t first;
    // Counts the code points that map, not the distance they span: 24 at stride 2 from U+0100
    // covers U+0100 to U+012F.
    std::uint16_t count;
    // Signed, because a lower-case form can lie below its capital: U+0178 (376) with -121 gives
    // U+00FF (255). Deltas such as -42319 do not fit in 16 bits.
    std::int32_t delta;
    std::uint8_t stride;
};
// Must stay sorted by `first`, with no run reaching into the next: `lower_code_point` finds its
// run by binary search and looks at that one run only. U+0130 is left out on purpose, as
// `append_lower` writes two code points for it.
constexpr LowerRun kLowerRuns[] = {
    {0x0041, 26, 32, 1},    {0x00C0, 23, 32, 1},    {0x00D8, 7, 32, 1},     {0x0100, 24, 1, 2},
    {0x0132, 3, 1, 2},      {0x0139, 8, 1, 2},      {0x014A, 23, 1, 2},     {0x0178, 1, -121, 1},
    {0x0179, 3, 1, 2},      {0x0181, 1, 210, 1},    {0x0182, 2, 1, 2},      {0x0186, 1, 206, 1},
    {0x0187, 1, 1, 1},      {0x0189, 2, 205, 1},    {0x018B, 1, 1, 1},      {0x018E, 1, 79, 1},
    {0x018F, 1, 202, 1},    {0x0190, 1, 203, 1},    {0x0191, 1, 1, 1},      {0x0193, 1, 205, 1},
    {0x0194, 1, 207, 1},    {0x0196, 1, 211, 1},    {0x0197, 1, 209, 1},    {0x0198, 1, 1, 1},
    {0x019C, 1, 211, 1},    {0x019D, 1, 213, 1},    {0x019F, 1, 214, 1},    {0x01A0, 3, 1, 2},
    {0x01A6, 1, 218, 1},    {0x01A7, 1, 1, 1},      {0x01A9, 1, 218, 1},    {0x01AC, 1, 1, 1},
    {0x01AE, 1, 218, 1},    {0x01AF, 1, 1, 1},      {0x01B1, 2, 217, 1},    {0x01B3, 2, 1, 2},
    {0x01B7, 1, 219, 1},    {0x01B8, 1, 1, 1},      {0x01BC, 1, 1, 1},      {0x01C4, 1, 2, 1},
    {0x01C5, 1, 1, 1},      {0x01C7, 1, 2, 1},      {0x01C8, 1, 1, 1},      {0x01CA, 1, 2, 1},
    {0x01CB, 9, 1, 2},      {0x01DE, 9, 1, 2},      {0x01F1, 1, 2, 1},      {0x01F2, 2, 1, 2},
    {0x01F6, 1, -97, 1},    {0x01F7, 1, -56, 1},    {0x01F8, 20, 1, 2},     {0x0220, 1, -130, 1},
    {0x0222, 9, 1, 2},      {0x023A, 1, 10795, 1},  {0x023B, 1, 1, 1},      {0x023D, 1, -163, 1},
    {0x023E, 1, 10792, 1},  {0x0241, 1, 1, 1},      {0x0243, 1, -195, 1},   {0x0244, 1, 69, 1},
    {0x0245, 1, 71, 1},     {0x0246, 5, 1, 2},      {0x0370, 2, 1, 2},      {0x0376, 1, 1, 1},
    {0x037F, 1, 116, 1},    {0x0386, 1, 38, 1},     {0x0388, 3, 37, 1},     {0x038C, 1, 64, 1},
    {0x038E, 2, 63, 1},     {0x0391, 17, 32, 1},    {0x03A3, 9, 32, 1},     {0x03CF, 1, 8, 1},
    {0x03D8, 12, 1, 2},     {0x03F4, 1, -60, 1},    {0x03F7, 1, 1, 1},      {0x03F9, 1, -7, 1},
    {0x03FA, 1, 1, 1},      {0x03FD, 3, -130, 1},   {0x0400, 16, 80, 1},    {0x0410, 32, 32, 1},
    {0x0460, 17, 1, 2},     {0x048A, 27, 1, 2},     {0x04C0, 1, 15, 1},     {0x04C1, 7, 1, 2},
    {0x04D0, 48, 1, 2},     {0x0531, 38, 48, 1},    {0x10A0, 38, 7264, 1},  {0x10C7, 1, 7264, 1},
    {0x10CD, 1, 7264, 1},   {0x13A0, 80, 38864, 1}, {0x13F0, 6, 8, 1},      {0x1C90, 43, -3008, 1},
    {0x1CBD, 3, -3008, 1},  {0x1E00, 75, 1, 2},     {0x1E9E, 1, -7615, 1},  {0x1EA0, 48, 1, 2},
    {0x1F08, 8, -8, 1},     {0x1F18, 6, -8, 1},     {0x1F28, 8, -8, 1},     {0x1F38, 8, -8, 1},
    {0x1F48, 6, -8, 1},     {0x1F59, 4, -8, 2},     {0x1F68, 8, -8, 1},     {0x1F88, 8, -8, 1},
    {0x1F98, 8, -8, 1},     {0x1FA8, 8, -8, 1},     {0x1FB8, 2, -8, 1},     {0x1FBA, 2, -74, 1},
    {0x1FBC, 1, -9, 1},     {0x1FC8, 4, -86, 1},    {0x1FCC, 1, -9, 1},     {0x1FD8, 2, -8, 1},
    {0x1FDA, 2, -100, 1},   {0x1FE8, 2, -8, 1},     {0x1FEA, 2, -112, 1},   {0x1FEC, 1, -7, 1},
    {0x1FF8, 2, -128, 1},   {0x1FFA, 2, -126, 1},   {0x1FFC, 1, -9, 1},     {0x2126, 1, -7517, 1},
    {0x212A, 1, -8383, 1},  {0x212B, 1, -8262, 1},  {0x2132, 1, 28, 1},     {0x2160, 16, 16, 1},
    {0x2183, 1, 1, 1},      {0x24B6, 26, 26, 1},    {0x2C00, 48, 48, 1},    {0x2C60, 1, 1, 1},
    {0x2C62, 1, -10743, 1}, {0x2C63, 1, -3814, 1},  {0x2C64, 1, -10727, 1}, {0x2C67, 3, 1, 2},
    {0x2C6D, 1, -10780, 1}, {0x2C6E, 1, -10749, 1}, {0x2C6F, 1, -10783, 1}, {0x2C70, 1, -10782, 1},
    {0x2C72, 1, 1, 1},      {0x2C75, 1, 1, 1},      {0x2C7E, 2, -10815, 1}, {0x2C80, 50, 1, 2},
    {0x2CEB, 2, 1, 2},      {0x2CF2, 1, 1, 1},      {0xA640, 23, 1, 2},     {0xA680, 14, 1, 2},
    {0xA722, 7, 1, 2},      {0xA732, 31, 1, 2},     {0xA779, 2, 1, 2},      {0xA77D, 1, -35332, 1},
    {0xA77E, 5, 1, 2},      {0xA78B, 1, 1, 1},      {0xA78D, 1, -42280, 1}, {0xA790, 2, 1, 2},
    {0xA796, 10, 1, 2},     {0xA7AA, 1, -42308, 1}, {0xA7AB, 1, -42319, 1}, {0xA7AC, 1, -42315, 1},
    {0xA7AD, 1, -42305, 1}, {0xA7AE, 1, -42308, 1}, {0xA7B0, 1, -42258, 1}, {0xA7B1, 1, -42282, 1},
    {0xA7B2, 1, -42261, 1}, {0xA7B3, 1, 928, 1},    {0xA7B4, 8, 1, 2},      {0xA7C4, 1, -48, 1},
    {0xA7C5, 1, -42307, 1}, {0xA7C6, 1, -35384, 1}, {0xA7C7, 2, 1, 2},      {0xA7D0, 1, 1, 1},
    {0xA7D6, 2, 1, 2},      {0xA7F5, 1, 1, 1},      {0xFF21, 26, 32, 1},    {0x10400, 40, 40, 1},
    {0x104B0, 36, 40, 1},   {0x10570, 11, 39, 1},   {0x1057C, 15, 39, 1},   {0x1058C, 7, 39, 1},
    {0x10594, 2, 39, 1},    {0x10C80, 51, 64, 1},   {0x118A0, 32, 32, 1},   {0x16E40, 32, 32, 1},
    {0x1E900, 34, 34, 1},
};

// Returns `c` itself when no run maps it. At stride 2, U+0102 is at offset 2 of the run from
// U+0100, which is even and below 48, so it becomes U+0103; U+0103 is at offset 3, odd, and stays
// as it is.
char32_t lower_code_point(char32_t c) {
    // `upper_bound` gives the first run that starts after `c`, so the one before it is the only
    // run that can hold `c`.
    const auto* run =
        std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), c,
                         [](char32_t value, const LowerRun& r) { return value < r.first; });
    // Below the first run, at U+0040 or less, there is no run to step back to.
    if (run == std::begin(kLowerRuns)) return c;
    --run;
    const char32_t offset = c - run->first;
    // The run found may end before `c`: U+00D7 is at offset 23 of the 23 code points from U+00C0,
    // so it is not mapped. The remainder test leaves out the code points between two strides.
    if (offset >= static_cast<char32_t>(run->count) * run->stride || offset % run->stride != 0)
        return c;
    // Added as signed numbers, since `delta` may be negative.
    return static_cast<char32_t>(static_cast<std::int32_t>(c) + run->delta);
}

// The Cased and Case_Ignorable properties of Unicode 14 (DerivedCoreProperties), as inclusive
// ranges in order, for the one context-dependent lower-case mapping: capital sigma's.
struct CodeRange {
    char32_t first;
    // Inclusive, so a range of one code point has the same value in `first` and `last`.
    char32_t last;
};
// Both range tables must stay sorted and free of overlaps within themselves, because `in_ranges`
// searches them by `last`.
constexpr CodeRange kCased[] = {
    {0x0041, 0x005A},   {0x0061, 0x007A},   {0x00AA, 0x00AA},   {0x00B5, 0x00B5},
    {0x00BA, 0x00BA},   {0x00C0, 0x00D6},   {0x00D8, 0x00F6},   {0x00F8, 0x01BA},
    {0x01BC, 0x01BF},   {0x01C4, 0x0293},   {0x0295, 0x02B8},   {0x02C0, 0x02C1},
    {0x02E0, 0x02E4},   {0x0345, 0x0345},   {0x0370, 0x0373},   {0x0376, 0x0377},
    {0x037A, 0x037D},   {0x037F, 0x037F},   {0x0386, 0x0386},   {0x0388, 0x038A},
    {0x038C, 0x038C},   {0x038E, 0x03A1},   {0x03A3, 0x03F5},   {0x03F7, 0x0481},
    {0x048A, 0x052F},   {0x0531, 0x0556},   {0x0560, 0x0588},   {0x10A0, 0x10C5},
    {0x10C7, 0x10C7},   {0x10CD, 0x10CD},   {0x10D0, 0x10FA},   {0x10FD, 0x10FF},
    {0x13A0, 0x13F5},   {0x13F8, 0x13FD},   {0x1C80, 0x1C88},   {0x1C90, 0x1CBA},
    {0x1CBD, 0x1CBF},   {0x1D00, 0x1DBF},   {0x1E00, 0x1F15},   {0x1F18, 0x1F1D},
    {0x1F20, 0x1F45},   {0x1F48, 0x1F4D},   {0x1F50, 0x1F57},   {0x1F59, 0x1F59},
    {0x1F5B, 0x1F5B},   {0x1F5D, 0x1F5D},   {0x1F5F, 0x1F7D},   {0x1F80, 0x1FB4},
    {0x1FB6, 0x1FBC},   {0x1FBE, 0x1FBE},   {0x1FC2, 0x1FC4},   {0x1FC6, 0x1FCC},
    {0x1FD0, 0x1FD3},   {0x1FD6, 0x1FDB},   {0x1FE0, 0x1FEC},   {0x1FF2, 0x1FF4},
    {0x1FF6, 0x1FFC},   {0x2071, 0x2071},   {0x207F, 0x207F},   {0x2090, 0x209C},
    {0x2102, 0x2102},   {0x2107, 0x2107},   {0x210A, 0x2113},   {0x2115, 0x2115},
    {0x2119, 0x211D},   {0x2124, 0x2124},   {0x2126, 0x2126},   {0x2128, 0x2128},
    {0x212A, 0x212D},   {0x212F, 0x2134},   {0x2139, 0x2139},   {0x213C, 0x213F},
    {0x2145, 0x2149},   {0x214E, 0x214E},   {0x2160, 0x217F},   {0x2183, 0x2184},
    {0x24B6, 0x24E9},   {0x2C00, 0x2CE4},   {0x2CEB, 0x2CEE},   {0x2CF2, 0x2CF3},
    {0x2D00, 0x2D25},   {0x2D27, 0x2D27},   {0x2D2D, 0x2D2D},   {0xA640, 0xA66D},
    {0xA680, 0xA69D},   {0xA722, 0xA787},   {0xA78B, 0xA78E},   {0xA790, 0xA7CA},
    {0xA7D0, 0xA7D1},   {0xA7D3, 0xA7D3},   {0xA7D5, 0xA7D9},   {0xA7F5, 0xA7F6},
    {0xA7F8, 0xA7FA},   {0xAB30, 0xAB5A},   {0xAB5C, 0xAB68},   {0xAB70, 0xABBF},
    {0xFB00, 0xFB06},   {0xFB13, 0xFB17},   {0xFF21, 0xFF3A},   {0xFF41, 0xFF5A},
    {0x10400, 0x1044F}, {0x104B0, 0x104D3}, {0x104D8, 0x104FB}, {0x10570, 0x1057A},
    {0x1057C, 0x1058A}, {0x1058C, 0x10592}, {0x10594, 0x10595}, {0x10597, 0x105A1},
    {0x105A3, 0x105B1}, {0x105B3, 0x105B9}, {0x105BB, 0x105BC}, {0x10780, 0x10780},
    {0x10783, 0x10785}, {0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x10C80, 0x10CB2},
    {0x10CC0, 0x10CF2}, {0x118A0, 0x118DF}, {0x16E40, 0x16E7F}, {0x1D400, 0x1D454},
    {0x1D456, 0x1D49C}, {0x1D49E, 0x1D49F}, {0x1D4A2, 0x1D4A2}, {0x1D4A5, 0x1D4A6},
    {0x1D4A9, 0x1D4AC}, {0x1D4AE, 0x1D4B9}, {0x1D4BB, 0x1D4BB}, {0x1D4BD, 0x1D4C3},
    {0x1D4C5, 0x1D505}, {0x1D507, 0x1D50A}, {0x1D50D, 0x1D514}, {0x1D516, 0x1D51C},
    {0x1D51E, 0x1D539}, {0x1D53B, 0x1D53E}, {0x1D540, 0x1D544}, {0x1D546, 0x1D546},
    {0x1D54A, 0x1D550}, {0x1D552, 0x1D6A5}, {0x1D6A8, 0x1D6C0}, {0x1D6C2, 0x1D6DA},
    {0x1D6DC, 0x1D6FA}, {0x1D6FC, 0x1D714}, {0x1D716, 0x1D734}, {0x1D736, 0x1D74E},
    {0x1D750, 0x1D76E}, {0x1D770, 0x1D788}, {0x1D78A, 0x1D7A8}, {0x1D7AA, 0x1D7C2},
    {0x1D7C4, 0x1D7CB}, {0x1DF00, 0x1DF09}, {0x1DF0B, 0x1DF1E}, {0x1E900, 0x1E943},
    {0x1F130, 0x1F149}, {0x1F150, 0x1F169}, {0x1F170, 0x1F189},
};
// Some code points are in this table and in `kCased` too, U+02B0 for one. The sigma scans
// therefore ask about this table first and skip such a code point instead of stopping at it.
constexpr CodeRange kCaseIgnorable[] = {
    {0x0027, 0x0027},   {0x002E, 0x002E},   {0x003A, 0x003A},   {0x005E, 0x005E},
    {0x0060, 0x0060},   {0x00A8, 0x00A8},   {0x00AD, 0x00AD},   {0x00AF, 0x00AF},
    {0x00B4, 0x00B4},   {0x00B7, 0x00B8},   {0x02B0, 0x036F},   {0x0374, 0x0375},
    {0x037A, 0x037A},   {0x0384, 0x0385},   {0x0387, 0x0387},   {0x0483, 0x0489},
    {0x0559, 0x0559},   {0x055F, 0x055F},   {0x0591, 0x05BD},   {0x05BF, 0x05BF},
    {0x05C1, 0x05C2},   {0x05C4, 0x05C5},   {0x05C7, 0x05C7},   {0x05F4, 0x05F4},
    {0x0600, 0x0605},   {0x0610, 0x061A},   {0x061C, 0x061C},   {0x0640, 0x0640},
    {0x064B, 0x065F},   {0x0670, 0x0670},   {0x06D6, 0x06DD},   {0x06DF, 0x06E8},
    {0x06EA, 0x06ED},   {0x070F, 0x070F},   {0x0711, 0x0711},   {0x0730, 0x074A},
    {0x07A6, 0x07B0},   {0x07EB, 0x07F5},   {0x07FA, 0x07FA},   {0x07FD, 0x07FD},
    {0x0816, 0x082D},   {0x0859, 0x085B},   {0x0888, 0x0888},   {0x0890, 0x0891},
    {0x0898, 0x089F},   {0x08C9, 0x0902},   {0x093A, 0x093A},   {0x093C, 0x093C},
    {0x0941, 0x0948},   {0x094D, 0x094D},   {0x0951, 0x0957},   {0x0962, 0x0963},
    {0x0971, 0x0971},   {0x0981, 0x0981},   {0x09BC, 0x09BC},   {0x09C1, 0x09C4},
    {0x09CD, 0x09CD},   {0x09E2, 0x09E3},   {0x09FE, 0x09FE},   {0x0A01, 0x0A02},
    {0x0A3C, 0x0A3C},   {0x0A41, 0x0A42},   {0x0A47, 0x0A48},   {0x0A4B, 0x0A4D},
    {0x0A51, 0x0A51},   {0x0A70, 0x0A71},   {0x0A75, 0x0A75},   {0x0A81, 0x0A82},
    {0x0ABC, 0x0ABC},   {0x0AC1, 0x0AC5},   {0x0AC7, 0x0AC8},   {0x0ACD, 0x0ACD},
    {0x0AE2, 0x0AE3},   {0x0AFA, 0x0AFF},   {0x0B01, 0x0B01},   {0x0B3C, 0x0B3C},
    {0x0B3F, 0x0B3F},   {0x0B41, 0x0B44},   {0x0B4D, 0x0B4D},   {0x0B55, 0x0B56},
    {0x0B62, 0x0B63},   {0x0B82, 0x0B82},   {0x0BC0, 0x0BC0},   {0x0BCD, 0x0BCD},
    {0x0C00, 0x0C00},   {0x0C04, 0x0C04},   {0x0C3C, 0x0C3C},   {0x0C3E, 0x0C40},
    {0x0C46, 0x0C48},   {0x0C4A, 0x0C4D},   {0x0C55, 0x0C56},   {0x0C62, 0x0C63},
    {0x0C81, 0x0C81},   {0x0CBC, 0x0CBC},   {0x0CBF, 0x0CBF},   {0x0CC6, 0x0CC6},
    {0x0CCC, 0x0CCD},   {0x0CE2, 0x0CE3},   {0x0D00, 0x0D01},   {0x0D3B, 0x0D3C},
    {0x0D41, 0x0D44},   {0x0D4D, 0x0D4D},   {0x0D62, 0x0D63},   {0x0D81, 0x0D81},
    {0x0DCA, 0x0DCA},   {0x0DD2, 0x0DD4},   {0x0DD6, 0x0DD6},   {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A},   {0x0E46, 0x0E4E},   {0x0EB1, 0x0EB1},   {0x0EB4, 0x0EBC},
    {0x0EC6, 0x0EC6},   {0x0EC8, 0x0ECD},   {0x0F18, 0x0F19},   {0x0F35, 0x0F35},
    {0x0F37, 0x0F37},   {0x0F39, 0x0F39},   {0x0F71, 0x0F7E},   {0x0F80, 0x0F84},
    {0x0F86, 0x0F87},   {0x0F8D, 0x0F97},   {0x0F99, 0x0FBC},   {0x0FC6, 0x0FC6},
    {0x102D, 0x1030},   {0x1032, 0x1037},   {0x1039, 0x103A},   {0x103D, 0x103E},
    {0x1058, 0x1059},   {0x105E, 0x1060},   {0x1071, 0x1074},   {0x1082, 0x1082},
    {0x1085, 0x1086},   {0x108D, 0x108D},   {0x109D, 0x109D},   {0x10FC, 0x10FC},
    {0x135D, 0x135F},   {0x1712, 0x1714},   {0x1732, 0x1733},   {0x1752, 0x1753},
    {0x1772, 0x1773},   {0x17B4, 0x17B5},   {0x17B7, 0x17BD},   {0x17C6, 0x17C6},
    {0x17C9, 0x17D3},   {0x17D7, 0x17D7},   {0x17DD, 0x17DD},   {0x180B, 0x180F},
    {0x1843, 0x1843},   {0x1885, 0x1886},   {0x18A9, 0x18A9},   {0x1920, 0x1922},
    {0x1927, 0x1928},   {0x1932, 0x1932},   {0x1939, 0x193B},   {0x1A17, 0x1A18},
    {0x1A1B, 0x1A1B},   {0x1A56, 0x1A56},   {0x1A58, 0x1A5E},   {0x1A60, 0x1A60},
    {0x1A62, 0x1A62},   {0x1A65, 0x1A6C},   {0x1A73, 0x1A7C},   {0x1A7F, 0x1A7F},
    {0x1AA7, 0x1AA7},   {0x1AB0, 0x1ACE},   {0x1B00, 0x1B03},   {0x1B34, 0x1B34},
    {0x1B36, 0x1B3A},   {0x1B3C, 0x1B3C},   {0x1B42, 0x1B42},   {0x1B6B, 0x1B73},
    {0x1B80, 0x1B81},   {0x1BA2, 0x1BA5},   {0x1BA8, 0x1BA9},   {0x1BAB, 0x1BAD},
    {0x1BE6, 0x1BE6},   {0x1BE8, 0x1BE9},   {0x1BED, 0x1BED},   {0x1BEF, 0x1BF1},
    {0x1C2C, 0x1C33},   {0x1C36, 0x1C37},   {0x1C78, 0x1C7D},   {0x1CD0, 0x1CD2},
    {0x1CD4, 0x1CE0},   {0x1CE2, 0x1CE8},   {0x1CED, 0x1CED},   {0x1CF4, 0x1CF4},
    {0x1CF8, 0x1CF9},   {0x1D2C, 0x1D6A},   {0x1D78, 0x1D78},   {0x1D9B, 0x1DFF},
    {0x1FBD, 0x1FBD},   {0x1FBF, 0x1FC1},   {0x1FCD, 0x1FCF},   {0x1FDD, 0x1FDF},
    {0x1FED, 0x1FEF},   {0x1FFD, 0x1FFE},   {0x200B, 0x200F},   {0x2018, 0x2019},
    {0x2024, 0x2024},   {0x2027, 0x2027},   {0x202A, 0x202E},   {0x2060, 0x2064},
    {0x2066, 0x206F},   {0x2071, 0x2071},   {0x207F, 0x207F},   {0x2090, 0x209C},
    {0x20D0, 0x20F0},   {0x2C7C, 0x2C7D},   {0x2CEF, 0x2CF1},   {0x2D6F, 0x2D6F},
    {0x2D7F, 0x2D7F},   {0x2DE0, 0x2DFF},   {0x2E2F, 0x2E2F},   {0x3005, 0x3005},
    {0x302A, 0x302D},   {0x3031, 0x3035},   {0x303B, 0x303B},   {0x3099, 0x309E},
    {0x30FC, 0x30FE},   {0xA015, 0xA015},   {0xA4F8, 0xA4FD},   {0xA60C, 0xA60C},
    {0xA66F, 0xA672},   {0xA674, 0xA67D},   {0xA67F, 0xA67F},   {0xA69C, 0xA69F},
    {0xA6F0, 0xA6F1},   {0xA700, 0xA721},   {0xA770, 0xA770},   {0xA788, 0xA78A},
    {0xA7F2, 0xA7F4},   {0xA7F8, 0xA7F9},   {0xA802, 0xA802},   {0xA806, 0xA806},
    {0xA80B, 0xA80B},   {0xA825, 0xA826},   {0xA82C, 0xA82C},   {0xA8C4, 0xA8C5},
    {0xA8E0, 0xA8F1},   {0xA8FF, 0xA8FF},   {0xA926, 0xA92D},   {0xA947, 0xA951},
    {0xA980, 0xA982},   {0xA9B3, 0xA9B3},   {0xA9B6, 0xA9B9},   {0xA9BC, 0xA9BD},
    {0xA9CF, 0xA9CF},   {0xA9E5, 0xA9E6},   {0xAA29, 0xAA2E},   {0xAA31, 0xAA32},
    {0xAA35, 0xAA36},   {0xAA43, 0xAA43},   {0xAA4C, 0xAA4C},   {0xAA70, 0xAA70},
    {0xAA7C, 0xAA7C},   {0xAAB0, 0xAAB0},   {0xAAB2, 0xAAB4},   {0xAAB7, 0xAAB8},
    {0xAABE, 0xAABF},   {0xAAC1, 0xAAC1},   {0xAADD, 0xAADD},   {0xAAEC, 0xAAED},
    {0xAAF3, 0xAAF4},   {0xAAF6, 0xAAF6},   {0xAB5B, 0xAB5F},   {0xAB69, 0xAB6B},
    {0xABE5, 0xABE5},   {0xABE8, 0xABE8},   {0xABED, 0xABED},   {0xFB1E, 0xFB1E},
    {0xFBB2, 0xFBC2},   {0xFE00, 0xFE0F},   {0xFE13, 0xFE13},   {0xFE20, 0xFE2F},
    {0xFE52, 0xFE52},   {0xFE55, 0xFE55},   {0xFEFF, 0xFEFF},   {0xFF07, 0xFF07},
    {0xFF0E, 0xFF0E},   {0xFF1A, 0xFF1A},   {0xFF3E, 0xFF3E},   {0xFF40, 0xFF40},
    {0xFF70, 0xFF70},   {0xFF9E, 0xFF9F},   {0xFFE3, 0xFFE3},   {0xFFF9, 0xFFFB},
    {0x101FD, 0x101FD}, {0x102E0, 0x102E0}, {0x10376, 0x1037A}, {0x10780, 0x10785},
    {0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x10A01, 0x10A03}, {0x10A05, 0x10A06},
    {0x10A0C, 0x10A0F}, {0x10A38, 0x10A3A}, {0x10A3F, 0x10A3F}, {0x10AE5, 0x10AE6},
    {0x10D24, 0x10D27}, {0x10EAB, 0x10EAC}, {0x10F46, 0x10F50}, {0x10F82, 0x10F85},
    {0x11001, 0x11001}, {0x11038, 0x11046}, {0x11070, 0x11070}, {0x11073, 0x11074},
    {0x1107F, 0x11081}, {0x110B3, 0x110B6}, {0x110B9, 0x110BA}, {0x110BD, 0x110BD},
    {0x110C2, 0x110C2}, {0x110CD, 0x110CD}, {0x11100, 0x11102}, {0x11127, 0x1112B},
    {0x1112D, 0x11134}, {0x11173, 0x11173}, {0x11180, 0x11181}, {0x111B6, 0x111BE},
    {0x111C9, 0x111CC}, {0x111CF, 0x111CF}, {0x1122F, 0x11231}, {0x11234, 0x11234},
    {0x11236, 0x11237}, {0x1123E, 0x1123E}, {0x112DF, 0x112DF}, {0x112E3, 0x112EA},
    {0x11300, 0x11301}, {0x1133B, 0x1133C}, {0x11340, 0x11340}, {0x11366, 0x1136C},
    {0x11370, 0x11374}, {0x11438, 0x1143F}, {0x11442, 0x11444}, {0x11446, 0x11446},
    {0x1145E, 0x1145E}, {0x114B3, 0x114B8}, {0x114BA, 0x114BA}, {0x114BF, 0x114C0},
    {0x114C2, 0x114C3}, {0x115B2, 0x115B5}, {0x115BC, 0x115BD}, {0x115BF, 0x115C0},
    {0x115DC, 0x115DD}, {0x11633, 0x1163A}, {0x1163D, 0x1163D}, {0x1163F, 0x11640},
    {0x116AB, 0x116AB}, {0x116AD, 0x116AD}, {0x116B0, 0x116B5}, {0x116B7, 0x116B7},
    {0x1171D, 0x1171F}, {0x11722, 0x11725}, {0x11727, 0x1172B}, {0x1182F, 0x11837},
    {0x11839, 0x1183A}, {0x1193B, 0x1193C}, {0x1193E, 0x1193E}, {0x11943, 0x11943},
    {0x119D4, 0x119D7}, {0x119DA, 0x119DB}, {0x119E0, 0x119E0}, {0x11A01, 0x11A0A},
    {0x11A33, 0x11A38}, {0x11A3B, 0x11A3E}, {0x11A47, 0x11A47}, {0x11A51, 0x11A56},
    {0x11A59, 0x11A5B}, {0x11A8A, 0x11A96}, {0x11A98, 0x11A99}, {0x11C30, 0x11C36},
    {0x11C38, 0x11C3D}, {0x11C3F, 0x11C3F}, {0x11C92, 0x11CA7}, {0x11CAA, 0x11CB0},
    {0x11CB2, 0x11CB3}, {0x11CB5, 0x11CB6}, {0x11D31, 0x11D36}, {0x11D3A, 0x11D3A},
    {0x11D3C, 0x11D3D}, {0x11D3F, 0x11D45}, {0x11D47, 0x11D47}, {0x11D90, 0x11D91},
    {0x11D95, 0x11D95}, {0x11D97, 0x11D97}, {0x11EF3, 0x11EF4}, {0x13430, 0x13438},
    {0x16AF0, 0x16AF4}, {0x16B30, 0x16B36}, {0x16B40, 0x16B43}, {0x16F4F, 0x16F4F},
    {0x16F8F, 0x16F9F}, {0x16FE0, 0x16FE1}, {0x16FE3, 0x16FE4}, {0x1AFF0, 0x1AFF3},
    {0x1AFF5, 0x1AFFB}, {0x1AFFD, 0x1AFFE}, {0x1BC9D, 0x1BC9E}, {0x1BCA0, 0x1BCA3},
    {0x1CF00, 0x1CF2D}, {0x1CF30, 0x1CF46}, {0x1D167, 0x1D169}, {0x1D173, 0x1D182},
    {0x1D185, 0x1D18B}, {0x1D1AA, 0x1D1AD}, {0x1D242, 0x1D244}, {0x1DA00, 0x1DA36},
    {0x1DA3B, 0x1DA6C}, {0x1DA75, 0x1DA75}, {0x1DA84, 0x1DA84}, {0x1DA9B, 0x1DA9F},
    {0x1DAA1, 0x1DAAF}, {0x1E000, 0x1E006}, {0x1E008, 0x1E018}, {0x1E01B, 0x1E021},
    {0x1E023, 0x1E024}, {0x1E026, 0x1E02A}, {0x1E130, 0x1E13D}, {0x1E2AE, 0x1E2AE},
    {0x1E2EC, 0x1E2EF}, {0x1E8D0, 0x1E8D6}, {0x1E944, 0x1E94B}, {0x1F3FB, 0x1F3FF},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
};

// Finds the first range whose end is not below `c`; `c` is inside only if that range has also
// begun. For U+005B in `kCased` that is U+0061 to U+007A, which starts too late, so the answer is
// false.
bool in_ranges(std::span<const CodeRange> ranges, char32_t c) {
    const auto range = std::ranges::lower_bound(ranges, c, {}, &CodeRange::last);
    return range != ranges.end() && range->first <= c;
}

bool is_cased(char32_t c) {
    return in_ranges(kCased, c);
}

bool is_case_ignorable(char32_t c) {
    return in_ranges(kCaseIgnorable, c);
}

// Whether the first code point before `at` (or from `at` on) that is not case-ignorable is
// cased. Bytes that are not valid UTF-8 are neither.
bool cased_before(std::string_view text, std::size_t at) {
    // `at` is kept at the boundary just after the code point to look at next, and moves left past
    // each ignorable one.
    while (at > 0) {
        std::size_t start = at - 1;
        // Goes back over continuation bytes to a possible lead byte, at most four bytes from `at`,
        // the longest sequence there is.
        while (start > 0 && at - start < 4 && continuation(static_cast<unsigned char>(text[start])))
            --start;
        const Utf8Step step = decode_utf8(text, start);
        // The sequence must end exactly at `at`. In "a" followed by a stray 80, the step back
        // reaches "a", whose length of 1 ends one byte short, so the stray byte stops the scan.
        if (!step.valid || start + step.length != at) return false;
        // The first code point that is not ignorable decides, whether it is cased or not.
        if (!is_case_ignorable(step.code_point)) return is_cased(step.code_point);
        at = start;
    }
    // Reached when the text starts here or holds nothing but ignorable code points before `at`.
    return false;
}

// The forward half of the sigma test. `at` must be a code point boundary; the caller passes the
// byte after the sigma. At the end of the text the answer is false, which is what makes a last
// sigma final.
bool cased_from(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        const Utf8Step step = decode_utf8(text, at);
        if (!step.valid) return false;
        if (!is_case_ignorable(step.code_point)) return is_cased(step.code_point);
        at += step.length;
    }
    return false;
}

// Eight bytes as one word, in whatever order: only their high bits are looked at.
std::uint64_t word_at(const char* p) {
    std::uint64_t word;
    // Copied rather than read through a cast pointer, because `p` may have any alignment. Eight
    // bytes must be readable from `p`.
    std::memcpy(&word, p, sizeof word);
    return word;
}

// The top bit of each byte. It is clear in ASCII, so a word that ANDs to zero with this holds
// eight ASCII bytes.
constexpr std::uint64_t kHighBits = 0x8080808080808080u;

}  // namespace

// Works on A to Z alone and ignores the locale, so bytes of a multi-byte UTF-8 sequence pass
// through unchanged.
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Texts of different length are unequal, and bytes outside A to Z and a to z must match exactly: a
// capital and a small accented letter count as different here.
bool ascii_iequal(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, {}, ascii_lower, ascii_lower);
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The separator goes before each item but the first, so one item gets none and an empty
        // list gives an empty string. Empty items still get theirs: "a", "" and "b" with "," give
        // "a,,b".
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

namespace {
constexpr std::string_view kBase64Digits =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // `floor` rounds towards the past, also before 1970, where a plain cast would round towards
    // zero. Half a millisecond before the epoch becomes -1 ms, on the day before, and prints as
    // 1969-12-31T23:59:59.999Z.
    const auto at = floor<milliseconds>(time);
    const auto day = floor<days>(at);
    const year_month_day date{day};
    // The time since midnight. It cannot be negative, because `day` was rounded down from the same
    // value.
    const hh_mm_ss clock{at - day};
    // A four-digit year makes 24 characters and the closing NUL, so there is room for a longer or
    // negative year.
    char text[40];
    const int n = std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
        static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    // `snprintf` returns a negative number on failure, which would turn into a huge length; the
    // result is then an empty string.
    return std::string(text, static_cast<std::size_t>(n > 0 ? n : 0));
}

// Turns each three bytes into four digits and pads the last group with '='. "Hi" is 48 69, the
// group is 0x486900, its digits are 18, 6 and 36, and the result is "SGk=".
std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups: 2 bytes need (2 + 2) / 3 * 4 = 4 characters, 4 bytes need 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        const std::size_t left = bytes.size() - at;
        // Cast to unsigned first: where `char` is signed, a byte from 80 up would otherwise spread
        // ones over the upper bits of the group. Bytes missing from the last group stay zero.
        std::uint32_t group = static_cast<unsigned char>(bytes[at]) << 16;
        if (left > 1) group |= static_cast<unsigned char>(bytes[at + 1]) << 8;
        if (left > 2) group |= static_cast<unsigned char>(bytes[at + 2]);
        out += kBase64Digits[group >> 18 & 63];
        out += kBase64Digits[group >> 12 & 63];
        // One byte left fills two digits and two bytes fill three; the rest of the four places are
        // padding.
        out += left > 1 ? kBase64Digits[group >> 6 & 63] : '=';
        out += left > 2 ? kBase64Digits[group & 63] : '=';
    }
    return out;
}

// Padding is optional, as '=' at the end is dropped before decoding. Any other character outside
// the alphabet, white space and an inner '=' included, gives no result. An empty text decodes to
// an empty string.
std::optional<std::string> base64_decode(std::string_view text) {
    while (text.ends_with('=')) text.remove_suffix(1);
    // A single digit over carries 6 bits, too few for a byte, so no input encodes to this length.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    // Holds the digits read so far, newest in the low bits. Older bits fall off the top, which
    // does no harm because their bytes have been written already.
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const auto d = kBase64Digits.find(c);
        if (d == std::string_view::npos) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(d);
        count += 6;
        // A digit adds 6 bits, so at most one byte is ready each time. For "SGk", S and G make 12
        // bits: 48 is written and 4 are kept. With k there are 10: 69 is written, and the last 2
        // are dropped at the end.
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

// Returns the index of the first byte from `at` on that is not ASCII, or the size if there is
// none. `at` must not exceed the size, as `size - at` is unsigned and would wrap.
std::size_t ascii_prefix(std::string_view text, std::size_t at) {
    const char* p = text.data();
    const std::size_t size = text.size();
    // Four words are ORed so that one test covers 32 bytes. A block that fails is gone over again
    // by the narrower loops, which find the exact byte. Plain text of 45 bytes takes one step of
    // 32, one of 8 and five of 1.
    while (size - at >= 32 &&
           ((word_at(p + at) | word_at(p + at + 8) | word_at(p + at + 16) | word_at(p + at + 24)) &
            kHighBits) == 0)
        at += 32;
    while (size - at >= 8 && (word_at(p + at) & kHighBits) == 0) at += 8;
    while (at < size && static_cast<unsigned char>(p[at]) < 0x80) ++at;
    return at;
}

// Decodes one code point at `at`, which must be below the size. The length is at least 1 even on
// failure, so a loop that adds it always moves forward. On failure it covers just the bytes that
// could have begun a valid sequence: E2 82 41 fails with length 2, and decoding goes on at 41.
Utf8Step decode_utf8(std::string_view text, std::size_t at, bool allow_surrogates) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char first = byte(0);
    if (first < 0x80) return {first, 1, true, false};

    std::size_t width;
    // Only the second byte can have a narrower range than 80 to BF, and which one depends on the
    // first byte.
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    char32_t value;
    // C0 and C1 are refused because they could only write ASCII in two bytes.
    if (first >= 0xC2 && first <= 0xDF) {
        width = 2;
        value = first & 0x1F;
    } else if (first >= 0xE0 && first <= 0xEF) {
        width = 3;
        value = first & 0x0F;
        // E0 followed by less than A0 would write in three bytes what fits in two.
        if (first == 0xE0) low = 0xA0;
        // ED followed by A0 or more is a surrogate, U+D800 to U+DFFF, let through only on request.
        if (first == 0xED && !allow_surrogates) high = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
        width = 4;
        value = first & 0x07;
        // F0 followed by less than 90 would be a value below U+10000, which fits in three bytes.
        if (first == 0xF0) low = 0x90;
        // F4 followed by more than 8F would be past U+10FFFF, the last code point.
        if (first == 0xF4) high = 0x8F;
    } else {
        // A continuation byte with no lead, C0, C1, or F5 and up: no sequence starts so, and the
        // byte is passed over alone.
        return {0xFFFD, 1, false, false};
    }

    for (std::size_t i = 1; i < width; ++i) {
        // The text ends inside a sequence that was right so far, so more bytes could still
        // complete it. That is what the last flag tells, apart from bytes that are plainly wrong.
        if (at + i >= text.size()) return {0xFFFD, i, false, true};
        const unsigned char next = byte(i);
        const bool fits = i == 1 ? (next >= low && next <= high) : continuation(next);
        // The byte that does not fit is left out of the length, since it may begin a character of
        // its own.
        if (!fits) return {0xFFFD, i, false, false};
        // Each further byte adds 6 bits. For E2 82 AC the value goes from 2 to 0x82 to 0x20AC.
        value = (value << 6) | (next & 0x3F);
    }
    return {value, width, true, false};
}

std::optional<Utf8Failure> check_utf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        // Nearly every reply and export is ASCII: pass it 32 bytes, then 8, then 1 at a time.
        at = ascii_prefix(bytes, at);
        if (at == bytes.size()) break;
        const Utf8Step step = decode_utf8(bytes, at);
        if (!step.valid) {
            Utf8Failure failure{at, step.length};
            // A sequence cut off by the end has no error length, so a caller can tell it from
            // bytes that no continuation would mend.
            if (step.incomplete) failure.error_len.reset();
            return failure;
        }
        at += step.length;
    }
    return std::nullopt;
}

// Each failed step becomes one U+FFFD, however many bytes it covers: E2 82 before "b" gives one
// mark, F5 80 gives two. A mark takes three bytes, so the result can outgrow the reserved size.
std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const Utf8Step step = decode_utf8(bytes, at);
        if (step.valid)
            out.append(bytes.substr(at, step.length));
        else
            append_utf8(out, 0xFFFD);
        at += step.length;
    }
    return out;
}

// The inverse of `decode_utf8`, choosing the shortest form: U+20AC is written as E2 82 AC. A
// surrogate is written as three bytes like its neighbours, so one decoded with surrogates allowed
// comes back as the same bytes.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// U+200B, the zero width space, is not counted: the range ends just before it.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Returns a view into `text`, so it lives no longer than the bytes behind `text`. Invalid bytes
// are not white space: they end the trimming on their side and are kept.
std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Utf8Step step = decode_utf8(text, begin);
        if (!step.valid || !is_white_space(step.code_point)) break;
        begin += step.length;
    }
    std::size_t end = text.size();
    // Never goes below `begin`, so a text of white space alone, used up by the first loop, gives
    // an empty view.
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 &&
               continuation(static_cast<unsigned char>(text[start])))
            --start;
        const Utf8Step step = decode_utf8(text, start);
        // As in `cased_before`, a sequence that does not end exactly at `end` means stray bytes,
        // and trimming stops there.
        if (!step.valid || start + step.length != end || !is_white_space(step.code_point)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// Appends to `out`, which must not own the bytes of `text`: growing it could move them. Sigma is
// judged by `text` alone, not by what `out` already holds, so a word split over two calls can get
// a different sigma.
void append_lower(std::string& out, std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        // ASCII needs no decoding and no table.
        if (byte < 0x80) {
            out += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte);
            ++at;
            continue;
        }
        const Utf8Step step = decode_utf8(text, at);
        if (!step.valid) {
            // Invalid bytes are copied as they are, not replaced, so the output is valid UTF-8
            // only if the input was.
            out.append(text.substr(at, step.length));
        } else if (step.code_point == 0x130) {
            // Capital I with dot above has no one-code-point lower case: i and a combining dot.
            out += 'i';
            append_utf8(out, 0x307);
        } else if (step.code_point == 0x3A3) {
            // Capital sigma ends a word as final sigma: after a cased letter and before none,
            // case-ignorable marks and apostrophes skipped on both sides (Final_Sigma).
            const bool word_end = cased_before(text, at) && !cased_from(text, at + step.length);
            append_utf8(out, word_end ? 0x3C2 : 0x3C3);
        } else {
            append_utf8(out, lower_code_point(step.code_point));
        }
        at += step.length;
    }
}

std::string to_lower(std::string_view text) {
    std::string out;
    // A first guess only: lowering can lengthen a text, as U+023A takes two bytes and its lower
    // case U+2C65 three.
    out.reserve(text.size());
    append_lower(out, text);
    return out;
}

// Makes sigma independent of its place in a word. Without this, a needle ending in capital sigma
// would be lowered to the final form and miss the same letters in the middle of a longer word.
void append_caseless(std::string& out, std::string_view text) {
    // Only what this call appends is rewritten; what `out` held before stays as it was.
    const std::size_t start = out.size();
    append_lower(out, text);
    // Final sigma (CF 82) becomes sigma (CF 83): one byte, and no other character holds it.
    for (std::size_t at = out.find("\xCF\x82", start); at != std::string::npos;
         at = out.find("\xCF\x82", at + 2))
        out[at + 1] = '\x83';
}

std::string to_caseless(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_caseless(out, text);
    return out;
}

// Asked of the processor once, when the program's statics are set up, and shared by the needles
// built afterwards.
const bool LowerNeedle::string_compare = cpu_features().sse42;

// Lowers the needle once, so that each search need not. Members are initialised in the order the
// class declares them, so `lower_` has to be declared before `ascii_` and `read_past_`, which are
// computed from it.
LowerNeedle::LowerNeedle(std::string_view text, bool processor_search)
    : lower_(to_caseless(text)),
      ascii_(!lower_.empty() && ascii_prefix(lower_) == lower_.size()),
      read_past_(static_cast<std::ptrdiff_t>(lower_.size() + 15)) {
    // The tables below are for the byte-wise search; a needle with other characters is looked for
    // in lowered text instead. An empty needle stops here too, as `ascii_` is false for it.
    if (!ascii_) return;
    // The length test also guards the copy below, which would otherwise run past the end of
    // `packed_`.
    compare_ = processor_search && string_compare && lower_.size() <= sizeof packed_;
    if (compare_) std::memcpy(packed_, lower_.data(), lower_.size());
    spread_.resize(lower_.size());
    for (std::size_t i = 0; i < lower_.size(); ++i) {
        const char c = lower_[i];
        // 0x20 is the one bit that separates 'K' (4B) from 'k' (6B). Other characters get 0, so
        // that '[' (5B) is not taken for '{' (7B).
        const auto fold = static_cast<signed char>(c >= 'a' && c <= 'z' ? 0x20 : 0);
        // Adding a single value to zeroed lanes puts it in every lane, so one needle byte can be
        // compared with many text bytes at once.
        spread_[i] = {lanes::Lanes{} + fold, lanes::Lanes{} + static_cast<signed char>(c)};
    }
}

bool LowerNeedle::found_slowly(std::string_view text, std::string& scratch,
                               const char* readable_end) const {
    // An empty needle is found in every text, even an empty one.
    if (lower_.empty()) return true;
    if (ascii_) {
        // An ASCII needle found among the text's bytes, folded as they are compared, is in its
        // lower-case form too: lowering leaves ASCII in place and other bytes never fold to it.
        const char* at = text.data();
        // The search may read up to `read_past_` bytes beyond the text, 20 for a needle of 5. If
        // the caller gives no readable end, or fewer bytes are left before it, the search runs on
        // a copy with padding. `text` must not be a view of `scratch`, which is overwritten here
        // and below.
        if (!readable_end || readable_end - (at + text.size()) < read_past_) {
            scratch.assign(text);
            scratch.resize(text.size() + read_past());
            at = scratch.data();
        }
        // A hit is final. A miss is final only if `high` is zero; otherwise the text goes on to be
        // lowered in full.
        if (const Seen seen = seen_in(at, text.size()); seen.found != 0 || seen.high == 0)
            return seen.found != 0;
    } else if (ascii_prefix(text) == text.size()) {
        // Lowering ASCII gives ASCII, so a needle with any other character cannot be in this text.
        return false;
    }
    // Not there as it stands: only lowering what is not ASCII (K for Kelvin, say) can bring it.
    scratch.clear();
    // The same folding the constructor gave the needle, so comparing bytes is enough.
    append_caseless(scratch, text);
    return scratch.find(lower_) != std::string::npos;
}

}  // namespace zentho
