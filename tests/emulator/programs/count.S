# Counts its own instructions: one block of nine run over and over, seven that add 1 to s0, the
# branch back and, in its delay slot, one that adds 1 to s1. After N instructions s0, s1 and the
# next pc tell exactly which of them ran.
        .set    noreorder
        .text
        .globl  entry
entry:
        addiu   $s0, $s0, 1
        addiu   $s0, $s0, 1
        addiu   $s0, $s0, 1
        addiu   $s0, $s0, 1
        addiu   $s0, $s0, 1
        addiu   $s0, $s0, 1
        addiu   $s0, $s0, 1
        b       entry
        addiu   $s1, $s1, 1
