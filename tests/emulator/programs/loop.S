# Runs forever with changing registers: not a halt.
        .set    noreorder
        .text
        .globl  entry
entry:
1:      addiu   $t0, $t0, 1
        b       1b
        nop
