/*
 * The loader's memory map. This script is the only place where its addresses are decided.
 *
 * The raw image runs at the link address: the code with `startup` first, the read-only data
 * (the zero word, then the messages in their fixed order, each 4-aligned), then the compressed
 * stream from the next 4-byte boundary up to the image's end. Behind the image's end lie, at
 * addresses fixed here: the zero area with LoaderState (the first 32-byte boundary at or after
 * the end), the 8 KiB stack, and the probability workspace.
 *
 * The stream is an input of this link: an object whose one section is `.kestova.stream`.
 * The link leaves out every section that startup does not reach (--gc-sections); startup, the
 * messages and the stream are kept by name.
 */
OUTPUT_FORMAT("elf32-tradbigmips")
OUTPUT_ARCH(mips)
ENTRY(startup)

load_address = 0x80060000;
link_address = 0x81800000;
stack_size = 8192;

SECTIONS
{
  . = link_address;
  image_start = .;

  .text : {
    KEEP(*(.text.kestova.startup))
    *(.text .text.*)
  }
  code_end = .;

  .rodata ALIGN(4) : {
    rodata_start = .;
    KEEP(*(SORT_BY_NAME(.rodata.kestova.msg.*)))
    messages_end = .;
    /* Texts of test images only; empty in the real image. */
    KEEP(*(.rodata.kestova.test .rodata.kestova.test.*))
    rodata_end = .;
  }

  .kestova.stream ALIGN(4) : {
    stream_start = .;
    KEEP(*(.kestova.stream))
  }
  image_end = .;

  zero_area = ALIGN(image_end, 32);
  loader_state = zero_area;
  stack_bottom = zero_area + 32;
  stack_top = stack_bottom + stack_size;
  initial_sp = stack_top - 16;
  workspace_start = stack_top;

  /* Nothing else may reach the image: everything it needs is placed above. */
  .unexpected (NOLOAD) : {
    *(.rodata .rodata.* .data .data.* .sdata .sdata.* .bss .bss.* .sbss .sbss.* COMMON)
    *(.ctors .ctors.* .init_array .init_array.* .fini_array .fini_array.* .eh_frame .gcc_except_table)
  }

  /DISCARD/ : {
    *(.reginfo .MIPS.abiflags .MIPS.options .pdr .comment .note .note.* .gnu.attributes .mdebug.*)
  }
}

ASSERT(startup == link_address, "startup must be the image's first instruction")
ASSERT(SIZEOF(.unexpected) == 0, "code or data outside .text, the messages and the stream")
ASSERT(rodata_start == ALIGN(code_end, 4), "read-only data must follow the code directly")
ASSERT(stream_start == ALIGN(rodata_end, 4), "the stream must follow the read-only data directly")
ASSERT(stack_top % 16 == 0, "the stack top must be 16-byte aligned")
