# Placed at 0x80060000 itself: sends "1" and jumps back to its own first instruction, which is
# then the kernel entry.
        .set    noreorder
        .text
        .globl  entry
entry:
        lui     $s0, 0xB802
        li      $t0, '1'
        sw      $t0, 0($s0)
        lui     $t9, 0x8006
        jr      $t9
        nop
