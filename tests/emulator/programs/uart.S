# Sends "Hi\n" with a wait before and after each store, then makes three bad UART accesses
# (a byte store to the holding register, a read of the interrupt-enable register, a store to
# the line-control register) and spins.
        .set    noreorder
        .text
        .globl  entry
entry:
        lui     $s0, 0xB802
        li      $a0, 'H'
        bal     put
        nop
        li      $a0, 'i'
        bal     put
        nop
        li      $a0, -246               # 0xFFFFFF0A: a sign-extended LF
        bal     put
        nop
        sb      $a0, 0($s0)
        lw      $t0, 4($s0)
        sw      $zero, 12($s0)
        .globl  spin
spin:   b       spin
        nop

put:    lw      $t0, 0x14($s0)
        andi    $t0, $t0, 0x20
        beqz    $t0, put
        nop
        sw      $a0, 0($s0)
1:      lw      $t0, 0x14($s0)
        andi    $t0, $t0, 0x20
        beqz    $t0, 1b
        nop
        jr      $ra
        nop
