// The loader's read-only data: the zero word, then every message, each NUL-terminated and
// stored once, on a 4-byte boundary, in the order that boot/loader.ld fixes.
#pragma once

extern "C" {
extern const char zero_word[4];            // its first byte ends every format (lp_Print)
extern const char msg_print_fatal[];       // "fatal error in lp_Print!"
extern const char msg_banner[];
extern const char msg_notice[];
extern const char msg_bad_properties[];
extern const char msg_halted[];
extern const char msg_decompressing[];
extern const char msg_done[];
extern const char msg_failed[];
extern const char msg_data_error[];
extern const char msg_starting[];
extern const char msg_kernel_too_large[];
}
