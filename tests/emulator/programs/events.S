# The recorded instructions: Count and Compare writes, a cache op with a negative offset, two
# turns of a loop of cache ops, a SYNC; a cache encoding in data behind the spin never runs.
        .set    noreorder
        .text
        .globl  entry
entry:
        li      $t2, 7
        mtc0    $t2, $9                 # instruction 1: Count = 7
        mtc0    $zero, $11              # instruction 2: Compare = 0
        lui     $t3, 0x8180
        cache   0x15, -4($t3)           # instruction 4: 0x817ffffc
        li      $t4, 2
1:      cache   0x15, 0($t3)            # instructions 6 and 11
        cache   0x10, 32($t3)           # instructions 7 and 12
        addiu   $t4, $t4, -1
        bnez    $t4, 1b
        addiu   $t3, $t3, 64
        sync                            # instruction 16
        .globl  spin
spin:   b       spin
        nop
        .word   0xBC150000              # cache 0x15, 0($zero), never executed
