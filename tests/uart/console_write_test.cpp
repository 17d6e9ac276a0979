// console_write's byte rules on the host platform layer, which records every UART access.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "console/console.h"
#include "platform/host/host_platform.h"

namespace {

using platform_host::UartAccess;

// The run is a std::string so that its size counts NUL bytes inside it, while length is signed so
// that zero and negative values can be passed as they are.
struct Case {
    const char* what;
    std::string run;
    int32_t length;         // handed to console_write (may differ from run.size())
    std::string expected;   // bytes on the line
};

// A NUL is dropped only when it is the whole run of one byte; in longer runs it is sent. The CR
// comes after each LF whatever surrounds it, so CR LF becomes CR LF CR. Runs with a NUL need an
// explicit size, since construction from a plain literal stops at the first one.
const Case cases[] = {
    {"length 0 writes nothing", "abc", 0, ""},
    {"negative length writes nothing", "abc", -1, ""},
    {"most negative length writes nothing", "abc", INT32_MIN, ""},
    {"one NUL writes nothing", std::string(1, '\0'), 1, ""},
    {"one other byte", "x", 1, "x"},
    {"one LF gets its CR", "\n", 1, "\n\r"},
    {"NUL NUL goes out", std::string(2, '\0'), 2, std::string(2, '\0')},
    {"NUL inside a run goes out", std::string("a\0b", 3), 3, std::string("a\0b", 3)},
    {"CR LF", "\r\n", 2, "\r\n\r"},
    {"LF CR", "\n\r", 2, "\n\r\r"},
    {"lone CR", "\r", 1, "\r"},
    {"high bytes unchanged, no CR", "\x8a\xff\x80", 3, "\x8a\xff\x80"},
    {"three LFs", "\n\n\n", 3, "\n\r\n\r\n\r"},
    {"only `length` bytes are read", "abcdef", 3, "abc"},
    {"banner", "\n\nKestova kernel loader for AR7XXX/AR9XXX\n", 42,
     "\n\r\n\rKestova kernel loader for AR7XXX/AR9XXX\n\r"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

// The case's words, each run of other characters one underscore: "one LF gets its CR" is
// one_LF_gets_its_CR.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    // GoogleTest needs unique names of letters, digits and underscores, so two texts that differ
    // only in punctuation would collide.
    for (const char* p = info.param.what; *p; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p)))
            name += *p;
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name;
}

class ConsoleWrite : public ::testing::TestWithParam<Case> {
protected:
    // The recorder outlives a single test, so accesses left from an earlier case would add to this
    // one's.
    void SetUp() override { platform_host::reset(); }
};

TEST_P(ConsoleWrite, BytesOnTheLine) {
    const Case& c = GetParam();
    console_write(c.run.data(), c.length);
    const auto& r = platform_host::recorder();
    EXPECT_EQ(r.sent, c.expected);
    // An always-ready line: one status read before and one after each store.
    std::vector<UartAccess> expected_accesses;
    // The count runs over bytes sent, added CRs included: a lone LF gives two rounds, six
    // accesses.
    for (size_t i = 0; i < c.expected.size(); ++i)
        expected_accesses.insert(expected_accesses.end(),
                                 {UartAccess::StatusRead, UartAccess::Store, UartAccess::StatusRead});
    EXPECT_EQ(r.uart_accesses, expected_accesses);
}

INSTANTIATE_TEST_SUITE_P(Runs, ConsoleWrite, ::testing::ValuesIn(cases), case_name);

TEST(ConsoleWriteWords, BytesAreHandedOnSignExtendedAndCrPlain) {
    platform_host::reset();
    // As a signed char 0x80 is -128, hence 0xFFFFFF80, while 0x7F has no sign bit to extend.
    console_write("\x80\n\x7f", 3);
    EXPECT_EQ(platform_host::recorder().stored_words,
              (std::vector<uint32_t>{0xFFFFFF80u, 0x0Au, 0x0Du, 0x7Fu}));
}

TEST(ConsoleWriteWords, NonPositiveLengthDoesNotReadTheRun) {
    platform_host::reset();
    // With a null run, any read of it would most likely crash the test.
    console_write(nullptr, 0);
    console_write(nullptr, -5);
    EXPECT_TRUE(platform_host::recorder().uart_accesses.empty());
}

TEST(UartPutByte, BusyLineIsPolledUntilEmptyBeforeAndAfterTheStore) {
    platform_host::reset();
    auto& r = platform_host::recorder();
    r.busy_reads_after_store = 3;
    uart_put_byte('A');
    uart_put_byte('B');
    using A = UartAccess;
    // The first read finds the line ready; after the store three reads are busy and the fourth
    // ends the wait. The second byte therefore starts on a ready line and repeats the same six
    // accesses.
    const std::vector<A> one = {A::StatusRead, A::Store, A::StatusRead, A::StatusRead, A::StatusRead,
                                A::StatusRead};
    std::vector<A> expected = one;
    expected.insert(expected.end(), one.begin(), one.end());
    EXPECT_EQ(r.uart_accesses, expected);
    EXPECT_EQ(r.sent, "AB");
}

}  // namespace
