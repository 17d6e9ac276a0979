// One number field: digits, sign and padding, built back to front in the caller's buffer and
// put in order by reversing it in place.
#include "console/console.h"

namespace {

inline void fill(char* buffer, int32_t from, int32_t to, char byte) {
    for (int32_t i = from; i < to; ++i) buffer[i] = byte;
}

inline void reverse(char* buffer, int32_t length) {
    for (int32_t i = 0, j = length - 1; i < j; ++i, --j) {
        const char byte = buffer[i];
        buffer[i] = buffer[j];
        buffer[j] = byte;
    }
}

}  // namespace

extern "C" int32_t format_number(char* buffer, uint32_t value, uint32_t base, uint32_t negative,
                                 int32_t width, uint32_t left_justify, char pad,
                                 uint32_t upper_case) {
    const uint32_t letters = (upper_case ? 'A' : 'a') - 10;

    // Digits, least significant first; 0 gives the single digit '0'.
    int32_t n = 0;
    for (;;) {
        const uint32_t quotient = value / base;
        const uint32_t digit = value % base;
        buffer[n++] = static_cast<char>(digit + (digit < 10 ? '0' : letters));
        if (value < base) break;
        value = quotient;
    }
    if (negative) buffer[n++] = '-';

    // Pad bytes go to [from, to) of the back-to-front field, then its first `reversed` bytes
    // are put in order.
    const int32_t length = n < width ? width : n;
    int32_t from = n;
    int32_t to = length;
    int32_t reversed = length;
    if (left_justify) {
        // Sign and digits, then spaces: only the text is reversed.
        pad = ' ';
        reversed = n;
    } else if (negative && pad == '0') {
        // '-', zeros, digits: the zeros start on the sign's place, the sign takes the far end.
        --from;
        --to;
        buffer[length - 1] = '-';
    }
    fill(buffer, from, to, pad);
    reverse(buffer, reversed);
    return length;
}
