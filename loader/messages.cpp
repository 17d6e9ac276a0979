#include "loader/messages.h"

// The texts; their sections and order are those of the declarations in loader/messages.h.
#define KESTOVA_MESSAGE(order, name, text) \
    extern "C" KESTOVA_MESSAGE_SECTION(order) __attribute__((used)) const char name[] = text

KESTOVA_MESSAGE(00, zero_word, "\0\0\0");
KESTOVA_MESSAGE(01, msg_print_fatal, "fatal error in lp_Print!");
KESTOVA_MESSAGE(02, msg_banner, "\n\nKestova kernel loader for AR7XXX/AR9XXX\n");
KESTOVA_MESSAGE(03, msg_notice, "Unpacks the LZMA kernel to 0x80060000 and starts it\n");
KESTOVA_MESSAGE(04, msg_bad_properties, "Incorrect LZMA stream properties!\n");
KESTOVA_MESSAGE(05, msg_halted, "\nSystem halted!\n");
KESTOVA_MESSAGE(06, msg_decompressing, "Decompressing kernel... ");
KESTOVA_MESSAGE(07, msg_done, "done!\n");
KESTOVA_MESSAGE(08, msg_failed, "failed, ");
KESTOVA_MESSAGE(09, msg_data_error, "data error!\n");
KESTOVA_MESSAGE(10, msg_starting, "Starting kernel at %08x...\n\n");
KESTOVA_MESSAGE(11, msg_kernel_too_large, "Kernel size exceeds the room below the loader!\n");
