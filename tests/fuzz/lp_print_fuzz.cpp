// lp_Print over arbitrary formats and argument words, with address and undefined-behaviour
// sanitizers. ASan stands guard over the field buffer in lp_Print's frame (a write outside it is
// a stack-buffer-overflow) and over the format, which lives in an allocation that ends with its
// NUL (a read past it is a heap-buffer-overflow).
//
// Input: 64 bytes of argument words (16 words, little-endian; missing bytes are 0), then the
// format, up to its first NUL or the input's end. Each directive that takes an argument begins
// with a '%' of its own, so a format with at most 16 of them reads at most the 16 words given.
//
// String arguments: the fixture strings below lie from device address 0 up, each mapped as
// exactly its text and NUL, with one unmapped byte behind each, so that small words are strings.
// A word used for %s that points into none of them is the caller's fault, which lp_Print cannot
// see, and ends the run with an unmapped access at that word. An unmapped access at any other
// address is a read past a string's NUL.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "console/console.h"
#include "platform/host/host_platform.h"

namespace {

constexpr size_t word_count = 16;
const std::string fatal_text = "fatal error in lp_Print!";

std::vector<std::vector<uint8_t>>& fixture() {
    static std::vector<std::vector<uint8_t>> strings = [] {
        std::vector<std::string> texts = {
            "50%", "A", "", "%d%s%c", "line\nfeed\n", std::string(255, 'x'), std::string(256, 'y'),
            std::string(257, 'z'), std::string(600, 'w'), "\x80\xff\x8a",
        };
        std::vector<std::vector<uint8_t>> out;
        for (const auto& t : texts) {
            std::vector<uint8_t> bytes(t.begin(), t.end());
            bytes.push_back(0);
            out.push_back(std::move(bytes));
        }
        return out;
    }();
    return strings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::array<uint32_t, word_count> words{};
    for (size_t i = 0; i < word_count * 4 && i < size; ++i) words[i / 4] |= uint32_t(data[i]) << (8 * (i % 4));

    const uint8_t* format_bytes = size > word_count * 4 ? data + word_count * 4 : data + size;
    const size_t available = size - size_t(format_bytes - data);
    const void* nul = std::memchr(format_bytes, 0, available);
    const size_t format_length = nul ? size_t(static_cast<const uint8_t*>(nul) - format_bytes) : available;
    size_t percents = 0;
    for (size_t i = 0; i < format_length; ++i) percents += format_bytes[i] == '%';
    if (percents > word_count) return -1;

    // Exactly the format and its NUL, in an allocation of their own.
    std::vector<char> format(format_bytes, format_bytes + format_length);
    format.push_back('\0');
    format.shrink_to_fit();

    platform_host::reset();
    auto& strings = fixture();
    uint32_t address = 0;
    for (auto& s : strings) {
        platform_host::map(address, s);
        address += uint32_t(s.size()) + 1;
    }

    bool halted = false;
    try {
        console_printf(format.data(), words[0], words[1], words[2], words[3], words[4], words[5],
                       words[6], words[7], words[8], words[9], words[10], words[11], words[12],
                       words[13], words[14], words[15]);
    } catch (const platform_host::Halted&) {
        halted = true;
    } catch (const platform_host::UnmappedAccess& access) {
        bool is_argument = false;
        for (uint32_t w : words) is_argument |= access.address == w;
        if (!is_argument) __builtin_trap();  // read past a string's NUL
        return 0;
    }

    const auto& r = platform_host::recorder();
    if (halted != r.halted) __builtin_trap();
    if (halted && !r.sent.ends_with(fatal_text)) __builtin_trap();  // nothing follows the message
    return 0;
}
