# A loader in miniature: sends "L", copies a small kernel to 0x80060000, sets a0..a3 and jumps
# there. The kernel sends "K" and spins. Position-independent: branches only.
        .set    noreorder
        .text
        .globl  entry
entry:
        lui     $s0, 0xB802
        li      $t0, 'L'
        sw      $t0, 0($s0)
        bal     1f
        nop
1:      addiu   $t1, $ra, kernel - 1b   # source
        addiu   $t2, $ra, kernel_end - 1b
        lui     $t3, 0x8006             # destination
2:      lw      $t4, 0($t1)
        sw      $t4, 0($t3)
        addiu   $t1, $t1, 4
        bne     $t1, $t2, 2b
        addiu   $t3, $t3, 4
        li      $a0, 11
        li      $a1, 22
        li      $a2, 33
        li      $a3, 44
        lui     $t9, 0x8006
        .globl  jump
jump:   jr      $t9
        nop

kernel: lui     $s0, 0xB802
        li      $t0, 'K'
        sw      $t0, 0($s0)
kernel_spin:
        b       kernel_spin
        nop
kernel_end:
        .globl  kernel_spin_offset
        .set    kernel_spin_offset, kernel_spin - kernel
