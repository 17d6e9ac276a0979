# The demo kernel's first bytes, shaped like a MIPS Linux image: 1,024 zero bytes, which run as
# no-ops, then a jump to the entry. The entry sets up its own stack and calls demo_main with
# a0..a3 as the loader handed them over.
        .section .text.head, "ax", @progbits
        .set    push
        .set    noreorder
        .globl  kernel_head
kernel_head:
        .space  1024
        j       demo_entry
        nop

demo_entry:
        lui     $sp, %hi(demo_stack_top)
        addiu   $sp, $sp, %lo(demo_stack_top)
        j       demo_main
        addiu   $sp, $sp, -16
        .set    pop
