/* The demo kernel: linked for the load address, which is also its entry. */
OUTPUT_FORMAT("elf32-tradbigmips")
OUTPUT_ARCH(mips)
ENTRY(kernel_head)

SECTIONS
{
  . = 0x80060000;
  .text : {
    KEEP(*(.text.head))
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.* .sdata .sdata.*) }
  kernel_end = .;

  /* Not part of the image: zero data and the stack lie behind its end. */
  .bss (NOLOAD) : ALIGN(16) {
    *(.bss .bss.* .sbss .sbss.* COMMON)
    . = ALIGN(16);
    . += 4096;
    demo_stack_top = .;
  }

  /DISCARD/ : {
    *(.reginfo .MIPS.abiflags .MIPS.options .pdr .comment .note .note.* .gnu.attributes .mdebug.* .eh_frame)
  }
}

ASSERT(kernel_head == 0x80060000, "the demo kernel must begin at the load address")
ASSERT(SIZEOF(.data) == 0, "the demo kernel keeps no initialised data")
