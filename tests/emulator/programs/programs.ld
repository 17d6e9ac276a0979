/* The board's test programs: one .text at 0x80100000, entered at `entry`. */
OUTPUT_FORMAT("elf32-tradbigmips")
ENTRY(entry)
SECTIONS
{
  . = 0x80100000;
  .text : { *(.text) }
  /DISCARD/ : { *(.reginfo .MIPS.abiflags .pdr .gnu.attributes .comment) }
}
