// The serial console: UART output, byte runs, number fields and formatted printing.
#pragma once

#include <cstdarg>
#include <cstdint>

extern "C" {

// Hands one byte (bits 7..0 of `word`) to the UART: waits for the holding register to be
// empty, stores the word, and waits for it to be empty again.
void uart_put_byte(uint32_t word);

// Writes `length` bytes from `run`, each line feed followed by a carriage return. A one-byte
// run holding NUL, and a length of zero or less, write nothing.
void console_write(const char* run, int32_t length);

// Builds one number field at the start of `buffer` and returns its length; no terminator.
int32_t format_number(char* buffer, uint32_t value, uint32_t base, uint32_t negative,
                      int32_t width, uint32_t left_justify, char pad, uint32_t upper_case);

// The formatted-print interpreter; halts on a literal run or field over 256 bytes.
void lp_Print(const char* format, va_list args);

// Formatted printing: hands the format and the arguments to lp_Print.
void console_printf(const char* format, ...);

}
