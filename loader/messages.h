// The loader's read-only data: the zero word, then every message, each NUL-terminated and
// stored once, on a 4-byte boundary, in the order that boot/loader.ld fixes.
//
// Each text is an array of its own in a section of its own: the linker script orders them by
// section name, and the 4-byte alignment pads each with zero bytes up to the next boundary.
// (String literals would go into mergeable sections, where ld may share one string's tail with
// another.) The declarations carry the section too, so that declaration and definition agree.
#pragma once

#define KESTOVA_MESSAGE_SECTION(order) __attribute__((section(".rodata.kestova.msg." #order), aligned(4)))

extern "C" {
KESTOVA_MESSAGE_SECTION(00) extern const char zero_word[4];  // its first byte ends every format (lp_Print)
KESTOVA_MESSAGE_SECTION(01) extern const char msg_print_fatal[];  // "fatal error in lp_Print!"
KESTOVA_MESSAGE_SECTION(02) extern const char msg_banner[];
KESTOVA_MESSAGE_SECTION(03) extern const char msg_notice[];
KESTOVA_MESSAGE_SECTION(04) extern const char msg_bad_properties[];
KESTOVA_MESSAGE_SECTION(05) extern const char msg_halted[];
KESTOVA_MESSAGE_SECTION(06) extern const char msg_decompressing[];
KESTOVA_MESSAGE_SECTION(07) extern const char msg_done[];
KESTOVA_MESSAGE_SECTION(08) extern const char msg_failed[];
KESTOVA_MESSAGE_SECTION(09) extern const char msg_data_error[];
KESTOVA_MESSAGE_SECTION(10) extern const char msg_starting[];
KESTOVA_MESSAGE_SECTION(11) extern const char msg_kernel_too_large[];
}
