// format_number on a guarded buffer: the field's bytes, its length, and nothing written before
// the buffer or after the field.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "console/console.h"

namespace {

// The flags are whole words, so that AnyNonZeroFlagActsAsOne can set them to values other than 1.
struct Case {
    uint32_t value;
    uint32_t base;
    uint32_t negative;
    int32_t width;
    uint32_t left;
    char pad;
    uint32_t upper;
    std::string field;  // '.' stands for a space
};

// The sign counts towards the width. For 12 with the negative flag and width 5, two pad characters
// are due: a pad of '0' goes between sign and digits ("-0012"), while a space or 'x' goes before
// the sign ("xx-12"). Left-justified fields are filled with spaces on the right even when the pad
// is '0' ("-12  ").
const Case cases[] = {
    {0, 10, 0, 0, 0, ' ', 0, "0"},
    {0, 16, 0, 4, 0, '0', 0, "0000"},
    {7, 10, 0, 1, 0, ' ', 0, "7"},
    {12, 10, 0, 5, 0, ' ', 0, "...12"},
    {12, 10, 0, 5, 0, '0', 0, "00012"},
    {12, 10, 0, 5, 1, ' ', 0, "12..."},
    {12, 10, 0, -3, 0, '0', 0, "12"},
    {12, 10, 1, 0, 0, ' ', 0, "-12"},
    {12, 10, 1, 2, 0, '0', 0, "-12"},
    {12, 10, 1, 3, 0, '0', 0, "-12"},
    {12, 10, 1, 4, 0, '0', 0, "-012"},
    {12, 10, 1, 5, 0, '0', 0, "-0012"},
    {12, 10, 1, 5, 0, ' ', 0, "..-12"},
    {12, 10, 1, 5, 0, 'x', 0, "xx-12"},
    {12, 10, 1, 5, 1, ' ', 0, "-12.."},
    {12, 10, 1, 5, 1, '0', 0, "-12.."},
    {0, 10, 1, 0, 0, ' ', 0, "-0"},
    {5, 2, 0, 0, 0, ' ', 0, "101"},
    {5, 2, 0, 8, 0, '0', 0, "00000101"},
    {4294967295u, 2, 0, 0, 0, ' ', 0, std::string(32, '1')},
    {8, 8, 0, 0, 0, ' ', 0, "10"},
    {8, 8, 0, 6, 1, '0', 0, "10...."},
    {4294967295u, 8, 0, 0, 0, ' ', 0, "37777777777"},
    {4294967295u, 10, 0, 0, 0, ' ', 0, "4294967295"},
    {2147483648u, 10, 1, 0, 0, ' ', 0, "-2147483648"},
    {2147483648u, 10, 1, 12, 0, '0', 0, "-02147483648"},
    {0x3AF, 16, 0, 0, 0, ' ', 0, "3af"},
    {0x3AF, 16, 0, 0, 0, ' ', 1, "3AF"},
    {0x3AF, 16, 0, 2, 0, '0', 0, "3af"},
    {0x3AF, 16, 0, 8, 0, ' ', 1, ".....3AF"},
    {0x3AF, 16, 0, 8, 0, '0', 0, "000003af"},
    {0x3AF, 16, 0, 8, 1, '0', 1, "3AF....."},
    {0xAB, 16, 1, 6, 0, '0', 1, "-000AB"},
    {0x80060000, 16, 0, 8, 0, '0', 0, "80060000"},
    // The largest field that lp_Print builds fills its buffer exactly.
    {1, 10, 0, 256, 0, ' ', 0, std::string(255, '.') + "1"},
    {1, 10, 1, 256, 0, '0', 0, "-" + std::string(254, '0') + "1"},
    {1, 10, 1, 256, 1, '0', 0, "-1" + std::string(254, '.')},
    {0xFFFFFFFF, 2, 0, 256, 0, '0', 0, std::string(224, '0') + std::string(32, '1')},
};

constexpr size_t guard = 64;
// No character in the expected fields has this value, so a stray digit, sign or pad shows up as a
// change.
constexpr uint8_t untouched = 0xA5;

// A 256-byte field buffer with guard bytes on both sides, all set to `untouched`.
struct Guarded {
    std::array<uint8_t, guard + 256 + guard> bytes;
    Guarded() { bytes.fill(untouched); }
    char* buffer() { return reinterpret_cast<char*>(bytes.data() + guard); }
};

struct Built {
    int32_t length;
    std::string field;      // the returned length's bytes, spaces shown as '.'
    bool outside_untouched; // every byte before the buffer and after the field as it was
};

// The flags come in as parameters beside the row, so that a test can replace them while value,
// base, width and pad stay the row's own.
Built build(const Case& c, uint32_t negative, uint32_t left, uint32_t upper) {
    Guarded g;
    Built b;
    b.length = format_number(g.buffer(), c.value, c.base, negative, c.width, left, c.pad, upper);
    // A length outside 0 to 256 would send the loop over the field past its buffer. Returning
    // early leaves the field empty and the flag false, so the caller's checks fail without those
    // reads.
    b.outside_untouched = b.length >= 0 && size_t(b.length) <= 256;
    if (!b.outside_untouched) return b;
    for (int32_t i = 0; i < b.length; ++i) b.field += g.buffer()[i] == ' ' ? '.' : g.buffer()[i];
    // A field of length 5 leaves bytes 0 to 63 and 69 to 383 to be checked, which covers the
    // unused part of the 256-byte buffer as well as both guards.
    for (size_t i = 0; i < g.bytes.size(); ++i)
        if ((i < guard || i >= guard + size_t(b.length)) && g.bytes[i] != untouched)
            b.outside_untouched = false;
    return b;
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.value << " base " << c.base << " width " << c.width << " -> \"" << c.field << '"';
}

class FormatNumber : public ::testing::TestWithParam<Case> {};

TEST_P(FormatNumber, BuildsTheFieldAndNothingElse) {
    const Case& c = GetParam();
    const Built b = build(c, c.negative, c.left, c.upper);
    EXPECT_EQ(b.length, int32_t(c.field.size()));
    EXPECT_EQ(b.field, c.field);
    EXPECT_TRUE(b.outside_untouched) << "a byte before the buffer or after the field changed";
}

TEST_P(FormatNumber, AnyNonZeroFlagActsAsOne) {
    const Case& c = GetParam();
    // These values catch a flag test that looks at part of the word: 2 has bit 0 clear, 0x100 has
    // a zero low byte, and 0x80000000 has the top bit alone. Flags that are zero in the row stay
    // zero.
    for (uint32_t set : {2u, 0x100u, 0x80000000u, 0xFFFFFFFFu}) {
        const Built b = build(c, c.negative ? set : 0, c.left ? set : 0, c.upper ? set : 0);
        EXPECT_EQ(b.field, c.field) << "flag value " << set;
        EXPECT_TRUE(b.outside_untouched);
    }
}

INSTANTIATE_TEST_SUITE_P(Fields, FormatNumber, ::testing::ValuesIn(cases),
                         [](const auto& info) { return "row" + std::to_string(info.index); });

TEST(FormatNumberWidth, UpToTheTextLengthOrBelowZeroAddsNothing) {
    // 2,147,483,648 with the sign: 11 characters.
    for (int32_t width : {INT32_MIN, -1, 0, 1, 10, 11}) {
        for (char pad : {' ', '0'}) {
            Guarded g;
            ASSERT_EQ(format_number(g.buffer(), 2147483648u, 10, 1, width, 0, pad, 0), 11);
            EXPECT_EQ(std::string(g.buffer(), 11), "-2147483648") << width << " '" << pad << "'";
        }
    }
}

}  // namespace
