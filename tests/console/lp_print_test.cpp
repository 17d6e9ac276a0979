// lp_Print and console_printf on the host platform layer.
//
// The test executable is linked with --wrap=console_write: lp_Print's calls of console_write
// reach __wrap_console_write below, which records each run as it is handed over, checks the
// field buffer, and passes the run on to the real console_write, whose UART bytes the platform
// recorder keeps. The loader's sources are built as they are; only this link differs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "console/console.h"
#include "loader/messages.h"
#include "platform/host/host_platform.h"

extern "C" void __real_console_write(const char* run, int32_t length);

namespace {

constexpr size_t field_buffer_size = 256;
constexpr char paint = '\xEE';

// No case prints these strings as ordinary text, so a token in a list of runs cannot be mistaken
// for one.
const std::string end_marker = "<end>";
const std::string fatal = "<fatal>";
const std::string fatal_text = "fatal error in lp_Print!";

// What the wrapper sees during one call of lp_Print.
struct Observer {
    // The wrapper compares each run's address with these two bounds to tell the format's literal
    // text from a built field.
    const char* format_begin = nullptr;
    const char* format_end = nullptr;  // the format's NUL
    std::vector<std::string> runs;     // each call, as a token (see token())

    // Every field is built from the first byte of one 256-byte buffer in lp_Print's frame. After
    // each field the wrapper paints the rest of the buffer and keeps a copy of all of it: the next
    // field may change only its own bytes, and an over-limit field (the fatal message) none.
    char* buffer = nullptr;
    std::array<char, field_buffer_size> snapshot{};
    bool buffer_moved = false;
    bool written_past_field = false;
    bool built_over_limit = false;
};

// Global because console_write's signature leaves the wrapper no parameter for it. print()
// replaces it before each call, so nothing carries over between cases.
Observer observer;

std::string token(const char* run, int32_t length) {
    // The special runs are recognised by address, not by content, which also proves that lp_Print
    // passed the shared message itself. A wrong length yields a different token, and the
    // comparison with the expected runs then fails.
    if (run == zero_word) return length == 1 ? end_marker : "<zero word, length " + std::to_string(length) + ">";
    if (run == msg_print_fatal) return length == 24 ? fatal : "<fatal, length " + std::to_string(length) + ">";
    return length > 0 ? std::string(run, size_t(length)) : std::string();
}

void check_field(char* field, int32_t length) {
    auto& o = observer;
    // The first field has no snapshot to compare with, so it just fixes the buffer's address. Its
    // stray writes go unchecked, which is why FieldsStayInTheirBuffer puts a field of its own in
    // front.
    if (o.buffer == nullptr) {
        o.buffer = field;
    } else if (field != o.buffer) {
        o.buffer_moved = true;
        return;
    } else {
        // After "-12" bytes 3 to 255 are painted. If the next field is "-0012", bytes 0 to 4 may
        // differ from the snapshot, and a change anywhere from 5 to 255 is reported.
        for (size_t i = size_t(length); i < field_buffer_size; ++i)
            if (field[i] != o.snapshot[i]) o.written_past_field = true;
    }
    // This writes into lp_Print's own buffer but leaves the current field's bytes alone, so the
    // real console_write still sends them unchanged. The snapshot must be taken after the
    // painting, or the next comparison would report the paint itself.
    std::memset(field + length, paint, field_buffer_size - size_t(length));
    std::memcpy(o.snapshot.data(), field, field_buffer_size);
}

}  // namespace

extern "C" void __wrap_console_write(const char* run, int32_t length) {
    auto& o = observer;
    o.runs.push_back(token(run, length));
    // The upper bound is inclusive: an empty run that starts on the format's NUL is still format
    // text, and must not be taken for a field and painted over.
    const bool from_format = run >= o.format_begin && run <= o.format_end;
    if (run == msg_print_fatal) {
        // Here the whole buffer is compared, including the bytes of the previous field, because a
        // field over the limit must not be started at all.
        if (o.buffer && std::memcmp(o.buffer, o.snapshot.data(), field_buffer_size) != 0)
            o.built_over_limit = true;
    } else if (run != zero_word && !from_format) {
        // A length outside 0 to 256 must not reach check_field, where the buffer size minus the
        // length would wrap and the painting would run out of the buffer.
        if (length < 0 || size_t(length) > field_buffer_size)
            o.written_past_field = true;
        else
            check_field(const_cast<char*>(run), length);
    }
    __real_console_write(run, length);
}

namespace {

// Strings at device addresses, each mapped as a region of its own (text and NUL, no more), so
// that reading past a string's NUL is an unmapped access.
struct DeviceString {
    uint32_t address;
    std::vector<uint8_t> bytes;
};

// The list is created on first use, because the case table calls str() while the globals are still
// being set up. It also outlives reset(), which drops the mapped regions, so print() can map the
// strings again.
std::vector<DeviceString>& device_strings() {
    static std::vector<DeviceString> strings;
    return strings;
}

uint32_t str(const std::string& text) {
    auto& strings = device_strings();
    // Strings lie 0x1000 apart: the third one starts at 0x80202000. The longest used here takes
    // 258 bytes with its NUL, so regions do not overlap and the byte after each NUL is unmapped.
    const uint32_t address = 0x80200000u + 0x1000u * uint32_t(strings.size());
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    strings.push_back({address, std::move(bytes)});
    return address;
}

using Words = std::array<uint32_t, 12>;  // more than any case takes

struct Printed {
    std::vector<std::string> runs;
    std::string sent;  // bytes on the line
    bool halted = false;
    bool unmapped = false;
    Observer observer;
};

Printed print(const std::string& format, const Words& w) {
    // The reset has to come before the mapping, since it discards all regions. The format itself
    // needs no region: it is passed as a host pointer.
    platform_host::reset();
    for (auto& s : device_strings()) platform_host::map(s.address, s.bytes);
    observer = Observer{};
    observer.format_begin = format.c_str();
    observer.format_end = format.c_str() + format.size();

    Printed p;
    try {
        // All twelve words are passed whatever the format takes, so one call serves every case.
        // Words that a case does not set are zero.
        console_printf(format.c_str(), w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9],
                       w[10], w[11]);
    } catch (const platform_host::Halted&) {
        p.halted = true;
    } catch (const platform_host::UnmappedAccess&) {
        p.unmapped = true;
    }
    p.runs = observer.runs;
    p.sent = platform_host::recorder().sent;
    // A halt counts when both signs agree: the exception arrived and the recorder's flag was set.
    p.halted = p.halted && platform_host::recorder().halted;
    p.observer = observer;
    return p;
}

// The bytes that the runs put on the line: LF CR for LF; a lone NUL and the end marker nothing.
std::string on_the_wire(const std::vector<std::string>& runs) {
    std::string line;
    for (const auto& run : runs) {
        // Only a run that is exactly one NUL is dropped. The run of a space and a NUL, from "%2c"
        // with 0, is expected on the line with both its bytes.
        if (run == end_marker || run == std::string(1, '\0')) continue;
        const std::string& bytes = run == fatal ? fatal_text : run;
        for (char c : bytes) {
            line += c;
            if (c == '\n') line += '\r';
        }
    }
    return line;
}

struct Case {
    std::string what;
    std::string format;
    // At most 11 words, because FieldsStayInTheirBuffer puts one of its own in front; the longest
    // list here has 9.
    std::vector<uint32_t> words;
    std::vector<std::string> runs;  // each call of console_write; "<end>", "<fatal>" as tokens
};

// These must stay below end_marker and fatal and above the table: globals in one source file are
// initialised in the order of their definitions.
const std::string E = end_marker;
const std::string F = fatal;
std::string spaces(size_t n) { return std::string(n, ' '); }
// Plain letters, so the text holds no directive and no line feed, and the bytes on the line equal
// the run.
std::string text(size_t n) {
    std::string t;
    for (size_t i = 0; i < n; ++i) t += char('a' + i % 26);
    return t;
}

const uint32_t minus_12 = uint32_t(-12);
const uint32_t all_ones = 0xFFFFFFFFu;

// Runs alternate between literal text, which may be empty, and fields, and a format that completes
// ends with the end token. So "%03c" with 'D' gives "", "  D", "" and the end. A directive cut
// short by an unexpected character takes no argument: in "%0-5d%d" the second '-' position prints
// "-", "5d" follows as text, and 7 goes to the later "%d". A field or literal run over 256 bytes
// replaces the rest of the list with the fatal token.
const std::vector<Case> cases = {
    {"flags and widths on a negative number", "[%d][%5d][%-5d][%05d][%-05d]",
     {minus_12, minus_12, minus_12, minus_12, minus_12},
     {"[", "-12", "][", "  -12", "][", "-12  ", "][", "-0012", "][", "-12  ", "]", E}},
    {"character ignores the pad", "%03c", {'D'}, {"", "  D", "", E}},
    {"string ignores the pad", "[%06s]", {str("abc")}, {"[", "   abc", "]", E}},
    {"pad flag, then width digits", "[%00012d]", {7}, {"[", "000000000007", "]", E}},
    {"percent", "%%", {}, {"", "%", "", E}},
    {"unknown conversion drops flags and width", "%5q", {}, {"", "q", "", E}},
    {"percents around a number", "%%%d%%", {3}, {"", "%", "", "3", "", "%", "", E}},
    {"format ends after the percent", "abc%", {}, {"abc", "", E}},
    {"format ends inside a directive", "abc%-05.3", {}, {"abc", "", E}},
    {"empty format", "", {}, {"", E}},
    {"minus after zero ends the directive", "%0-5d%d", {7}, {"", "-", "5d", "7", "", E}},
    {"l after the minus ends the directive", "%-ld%d", {7}, {"", "l", "d", "7", "", E}},
    {"second l ends the directive", "%lld%d", {7}, {"", "l", "d", "7", "", E}},
    {"l then percent", "%l%d%d", {7}, {"", "%", "d", "7", "", E}},
    {"l right after the percent is skipped", "%ld", {7}, {"", "7", "", E}},
    {"l then flags and width", "[%l-5d]", {3}, {"[", "3    ", "]", E}},
    {"l after the width ends the directive", "%5ld", {}, {"", "l", "d", E}},
    {"largest int", "%d", {0x7FFFFFFF}, {"", "2147483647", "", E}},
    {"most negative int", "%d", {0x80000000}, {"", "-2147483648", "", E}},
    {"minus one", "%d", {all_ones}, {"", "-1", "", E}},
    {"all ones unsigned in every base", "%u %o %b %x %X", {all_ones, all_ones, all_ones, all_ones, all_ones},
     {"", "4294967295", " ", "37777777777", " ", std::string(32, '1'), " ", "ffffffff", " ", "FFFFFFFF", "", E}},
    {"zero with every number conversion", "%b%d%D%o%O%u%U%x%X", {0, 0, 0, 0, 0, 0, 0, 0, 0},
     {"", "0", "", "0", "", "0", "", "0", "", "0", "", "0", "", "0", "", "0", "", "0", "", E}},
    {"upper-case D, U and O", "[%O][%U][%D]", {8, 9, uint32_t(-10)},
     {"[", "10", "][", "9", "][", "-10", "]", E}},
    {"precision on a string is ignored", "[%5.2s]", {str("abcdef")}, {"[", "abcdef", "]", E}},
    {"precision on a number is ignored", "[%.5d]", {5}, {"[", "5", "]", E}},
    {"left-justified character", "[%-5c]", {'A'}, {"[", "A    ", "]", E}},
    {"right-justified character", "[%5c]", {'A'}, {"[", "    A", "]", E}},
    {"character is the low 8 bits", "%c", {0x141}, {"", "A", "", E}},
    {"NUL character is a field that the line drops", "%c", {0}, {"", std::string(1, '\0'), "", E}},
    {"NUL character with width", "%2c", {0}, {"", std::string(" \0", 2), "", E}},
    {"empty string", "[%s]", {str("")}, {"[", "", "]", E}},
    {"empty string, left-justified", "[%-3s]", {str("")}, {"[", "   ", "]", E}},
    {"percent inside a string is text", "%s", {str("50%")}, {"", "50%", "", E}},
    {"the kernel message", "Starting kernel at %08x...\n\n", {0x80060000},
     {"Starting kernel at ", "80060000", "...\n\n", E}},
    {"arguments are taken in order, one word each", "%x|%s|%c|%d", {0xBEEF, str("hi"), 'z', uint32_t(-5)},
     {"", "beef", "|", "hi", "|", "z", "|", "-5", "", E}},
    {"B, C and S are not conversions", "%B%C%S%d", {7}, {"", "B", "", "C", "", "S", "", "7", "", E}},

    // The 256-byte limit.
    {"literal run of 256 bytes", text(256), {}, {text(256), E}},
    {"literal run of 257 bytes", text(257), {}, {F}},
    {"run of 257 bytes after a field", "ab%d" + text(300), {1}, {"ab", "1", F}},
    {"number field of 256", "[%256d]", {1}, {"[", spaces(255) + "1", "]", E}},
    {"left-justified number field of 256", "[%-0256d]", {all_ones}, {"[", "-1" + spaces(254), "]", E}},
    {"zero-padded negative number field of 256", "[%0256d]", {all_ones},
     {"[", "-" + std::string(254, '0') + "1", "]", E}},
    {"number field of 257", "[%257d]", {1}, {"[", F}},
    {"character field of 256", "%-256c", {'A'}, {"", "A" + spaces(255), "", E}},
    {"character field of 257", "%257c", {'A'}, {"", F}},
    {"string field of 256", "%256s", {str("ab")}, {"", spaces(254) + "ab", "", E}},
    {"string field of 257", "%257s", {str("ab")}, {"", F}},
    {"string of 256 bytes", "%s", {str(text(256))}, {"", text(256), "", E}},
    {"string of 257 bytes", "x%s", {str(text(257))}, {"x", F}},
    {"string of 257 bytes with a width", "%-3s", {str(text(257))}, {"", F}},

    // The width wraps modulo 2^32.
    {"width 2^32 + 1 is 1", "%4294967297d", {7}, {"", "7", "", E}},
    {"width 2^32 + 300 is 300: over the limit", "%4294967596d", {7}, {"", F}},
    {"width 2^31 is negative: no width on a number", "%2147483648d", {7}, {"", "7", "", E}},
    {"width 2^32 - 1 is -1: no width on a number", "%-04294967295d", {uint32_t(-7)}, {"", "-7", "", E}},
    {"width 2^31 - 1 is over the limit", "%2147483647d", {7}, {"", F}},
    {"negative width: no width on a string", "%2147483648s", {str("ab")}, {"", "ab", "", E}},
    {"negative width: the character alone", "%2147483648c", {'A'}, {"", "A", "", E}},
    {"negative width, left-justified: the character alone", "%-4294967295c", {'A'}, {"", "A", "", E}},
    {"width 2^32 is 0: the character alone", "%4294967296c", {'A'}, {"", "A", "", E}},
};

// Every conversion that takes an argument, at widths 256 and 257.
std::vector<Case> limit_cases() {
    std::vector<Case> out;
    for (char conversion : std::string("bdDoOuUxXcs")) {
        const std::string c(1, conversion);
        // Each conversion gets the word that makes it print a single "1": a string's address for
        // 's', the character code for 'c', the number 1 for the others. The same 255 spaces of
        // padding are then right for all of them.
        const uint32_t word = conversion == 's' ? str("1") : conversion == 'c' ? '1' : 1;
        out.push_back({c + " width 256", "<%256" + c + ">", {word}, {"<", spaces(255) + "1", ">", E}});
        // The "<" has already been handed over when the width is found too large, so it stays in
        // the list, while the field and ">" never appear.
        out.push_back({c + " width 257", "<%257" + c + ">", {word}, {"<", F}});
    }
    return out;
}

class LpPrint : public ::testing::TestWithParam<Case> {};

TEST_P(LpPrint, RunsAndBytesOnTheLine) {
    const Case& c = GetParam();
    Words w{};
    std::copy(c.words.begin(), c.words.end(), w.begin());
    const Printed p = print(c.format, w);

    EXPECT_FALSE(p.unmapped) << "read outside a string argument";
    EXPECT_EQ(p.runs, c.runs);
    // The line's bytes are worked out from the expected runs, not from the recorded ones, so a
    // fault in either the hand-over or the sending shows up.
    EXPECT_EQ(p.sent, on_the_wire(c.runs));
    // The fatal token as the last run is what marks a case as one that halts.
    const bool halts = !c.runs.empty() && c.runs.back() == F;
    EXPECT_EQ(p.halted, halts);
    if (halts) {
        EXPECT_TRUE(p.sent.ends_with(fatal_text)) << "the halt sends nothing after the message";
    }
}

TEST_P(LpPrint, FieldsStayInTheirBuffer) {
    // A one-byte field first, so that the buffer is painted before the case's own fields.
    const Case& c = GetParam();
    Words w{};
    // The leading "%c" takes this word and adds two runs, "" and "x", in front of the case's own.
    // It gets the buffer painted, so that a case whose first field is already over the limit has a
    // snapshot to be compared with.
    w[0] = 'x';
    std::copy(c.words.begin(), c.words.end(), w.begin() + 1);
    const Printed p = print("%c" + c.format, w);

    // Must stop the test on failure, because the next line skips two runs and would otherwise
    // start beyond the end of a shorter list.
    ASSERT_GE(p.runs.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(p.runs.begin() + 2, p.runs.end()), c.runs);
    EXPECT_FALSE(p.observer.buffer_moved) << "every field starts at the buffer's first byte";
    EXPECT_FALSE(p.observer.written_past_field);
    EXPECT_FALSE(p.observer.built_over_limit) << "an over-limit field was (partly) built";
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    // Test names may not contain spaces or punctuation, so those become underscores, and the index
    // keeps names unique where two descriptions turn out alike: "empty format" becomes
    // "empty_format_9". The cast is needed because isalnum is undefined for negative char values.
    for (char c : info.param.what) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Formats, LpPrint, ::testing::ValuesIn(cases), case_name);
INSTANTIATE_TEST_SUITE_P(Limits, LpPrint, ::testing::ValuesIn(limit_cases()), case_name);

TEST(LpPrintHalt, OverLimitIsFatalAndSendsNothingMore) {
    // The text before the directive is sent first, with LF going out as LF CR, then the message.
    // Neither the closing "]" nor a number reaches the line.
    const Printed p = print("ok\n[%257x]", {1});
    EXPECT_TRUE(p.halted);
    EXPECT_EQ(p.sent, "ok\n\r[fatal error in lp_Print!");
}

}  // namespace
