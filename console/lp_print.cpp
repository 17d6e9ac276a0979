// The formatted-print interpreter: literal runs go out as they stand, each directive becomes one
// field in a 256-byte buffer, and every run and field goes to console_write in one call.
#include "console/console.h"
#include "loader/messages.h"
#include "platform/platform.h"

namespace {

constexpr int32_t field_limit = 256;  // the longest literal run or field
constexpr int32_t fatal_length = 24;  // "fatal error in lp_Print!" without its NUL

[[noreturn]] void over_limit() {
    console_write(msg_print_fatal, fatal_length);
    platform::halt();
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline void fill_spaces(char* field, int32_t from, int32_t to) {
    for (int32_t i = from; i < to; ++i) field[i] = ' ';
}

// The number of bytes before the NUL of the string at device address `address`.
inline int32_t string_length(uint32_t address) {
    int32_t n = 0;
    while (*platform::device_memory(address + n) != 0) ++n;
    return n;
}

}  // namespace

extern "C" void lp_Print(const char* format, va_list args) {
    char field[field_limit];
    const char* p = format;

    for (;;) {
        // The literal run up to the next '%' or the NUL.
        const char* run = p;
        while (*p != '%' && *p != '\0') ++p;
        const int32_t run_length = static_cast<int32_t>(p - run);
        if (run_length > field_limit) over_limit();
        console_write(run, run_length);
        if (*p == '\0') {
            console_write(zero_word, 1);  // the end marker: one NUL, dropped by console_write
            return;
        }

        // The directive: '%', an 'l' right after it, '-', '0', width digits, a precision.
        ++p;
        if (*p == 'l') ++p;
        uint32_t left = 0;
        if (*p == '-') {
            left = 1;
            ++p;
        }
        char pad = ' ';
        if (*p == '0') {
            pad = '0';
            ++p;
        }
        uint32_t width_digits = 0;  // wraps modulo 2^32
        while (is_digit(*p)) width_digits = width_digits * 10 + static_cast<uint32_t>(*p++ - '0');
        const int32_t width = static_cast<int32_t>(width_digits);
        if (*p == '.') {
            ++p;
            while (is_digit(*p)) ++p;
        }

        const char conversion = *p;
        if (conversion == '\0') continue;  // the format ends inside the directive: go on at the NUL
        ++p;

        if (conversion == 'c' || conversion == 's') {
            // A character is a text of one byte: both are filled with spaces, never shortened.
            // A width of 0 or below adds nothing.
            const uint32_t word = va_arg(args, uint32_t);
            const char character = static_cast<char>(word);
            const char* text = &character;
            int32_t n = 1;
            if (conversion == 's') {
                n = string_length(word);
                text = reinterpret_cast<const char*>(
                    platform::device_memory(word, static_cast<uint32_t>(n)));
            }
            const int32_t length = width > n ? width : n;
            if (length > field_limit) over_limit();
            const int32_t at = left ? 0 : length - n;
            fill_spaces(field, 0, length);
            for (int32_t i = 0; i < n; ++i) field[at + i] = text[i];
            console_write(field, length);
            continue;
        }

        uint32_t base = 10;
        uint32_t upper = 0;
        bool is_signed = false;
        switch (conversion) {
            case 'd': case 'D': is_signed = true; break;
            case 'u': case 'U': break;
            case 'o': case 'O': base = 8; break;
            case 'b': base = 2; break;
            case 'x': base = 16; break;
            case 'X': base = 16; upper = 1; break;
            default:
                // Any other byte stands for itself and takes no argument.
                console_write(p - 1, 1);
                continue;
        }

        // A number field: its own characters never exceed 32, so only its width can be too long.
        if (width > field_limit) over_limit();
        uint32_t value = va_arg(args, uint32_t);
        uint32_t negative = 0;
        if (is_signed && (value & 0x80000000u)) {
            value = 0u - value;
            negative = 1;
        }
        console_write(field, format_number(field, value, base, negative, width, left, pad, upper));
    }
}

extern "C" void console_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    lp_Print(format, args);
    va_end(args);
}
