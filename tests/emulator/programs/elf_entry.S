# Entered at `entry`, not at its first word (a break): sends "E" and spins.
        .set    noreorder
        .text
        break
        .globl  entry
entry:
        lui     $s0, 0xB802
        li      $t0, 'E'
        sw      $t0, 0($s0)
        .globl  spin
spin:   b       spin
        nop
