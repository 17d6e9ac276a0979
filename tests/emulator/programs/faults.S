# One fault per case, chosen by a0; each faulting instruction (or the block it lies in) carries a
# label.
        .set    noreorder
        .text
        .globl  entry
entry:
        sll     $t0, $a0, 3             # 8 bytes per case below
        bal     1f
        nop
1:      addu    $t0, $t0, $ra
        addiu   $t0, $t0, 16            # the table after these four instructions
        jr      $t0
        nop
table:  b       load_unmapped
        nop
        b       do_break
        nop
        b       unaligned
        nop
        b       store_kuseg
        nop
        b       jump_unmapped
        nop
        b       store_rom
        nop
        b       do_syscall
        nop
        b       jump_unaligned
        nop
        b       reserved
        nop

load_unmapped:
        lui     $t1, 0x9000             # kseg0 at 256 MiB: no RAM there
        addiu   $t2, $zero, 1
        .globl  fault_load
fault_load:
        lw      $t3, 8($t1)
        nop
do_break:
        addiu   $t2, $zero, 2
        .globl  fault_break
fault_break:
        break
        nop
unaligned:
        lui     $t1, 0x8000
        .globl  fault_unaligned
fault_unaligned:
        lw      $t3, 2($t1)
        nop
store_kuseg:
        mtc0    $zero, $12              # ERL clear: kuseg is mapped now
        ehb
        lui     $t1, 0x0040
        addiu   $t2, $zero, 3
        .globl  fault_kuseg
fault_kuseg:
        sw      $t2, 16($t1)
        nop
jump_unmapped:
        lui     $t9, 0x9F00
        jr      $t9
        nop
store_rom:
        lui     $t1, 0xBFC0
        .globl  fault_rom
fault_rom:
        sw      $zero, 0x100($t1)
        nop
do_syscall:
        addiu   $t2, $zero, 4
        .globl  fault_syscall
fault_syscall:
        syscall
        nop
jump_unaligned:
        bal     1f
        nop
        .globl  unaligned_target
unaligned_target:
1:      addiu   $t9, $ra, 2             # 2 bytes into unaligned_target
        jr      $t9
        nop
        .globl  reserved
reserved:
        addiu   $t2, $zero, 5
        .word   0x60000000              # daddi: reserved on MIPS32
        nop
