# startup: the first code of the image. Puts coprocessor 0 into a known state, moves the image
# to its link address when it was placed elsewhere, makes the caches consistent over the copy,
# zeroes LoaderState, sets the stack and jumps to run_loader.
#
# Position-independent up to the final jump: every branch is pc-relative, and the absolute
# addresses below (the link address, the zero area, the stack's top) are only computed with.
# Registers written: v0, v1, t0..t9, ra (by the branch-and-link) and sp. a0..a3, s0..s7, fp and
# gp reach run_loader as the boot firmware left them.

# Coprocessor-0 registers, select 0.
#define CP0_COUNT    $9
#define CP0_COMPARE  $11
#define CP0_STATUS   $12
#define CP0_CAUSE    $13
#define CP0_CONFIG   $16
#define CP0_WATCHLO  $18
#define CP0_WATCHHI  $19

#define STATUS_CU0        0x10000000
#define STATUS_KERNEL_OFF 0x1f          /* KSU (bits 4..3), ERL, EXL, IE */
#define CONFIG_K0         0x7
#define K0_CACHED_WB      3

#define HIT_WRITEBACK_INV_D 0x15
#define HIT_INVALIDATE_I    0x10
#define CACHE_LINE          32

# Load a link-time constant; never used as a jump target before the final jump.
        .macro  link_constant reg, symbol
        lui     \reg, %hi(\symbol)
        addiu   \reg, \reg, %lo(\symbol)
        .endm

        .section .text.kestova.startup, "ax", @progbits
        .set    push
        .set    noreorder
        .set    noat
        .globl  startup
        .type   startup, @function
startup:
        # Watch pair 0 raises nothing; Cause: DC, IV, WP and the software interrupts cleared.
        mtc0    $zero, CP0_WATCHLO, 0
        mtc0    $zero, CP0_WATCHHI, 0
        mtc0    $zero, CP0_CAUSE, 0

        # Status: kernel mode, interrupts, EXL and ERL off, CU0 on; every other bit kept.
        mfc0    $t0, CP0_STATUS, 0
        li      $t1, ~STATUS_KERNEL_OFF
        and     $t0, $t0, $t1
        li      $t1, STATUS_CU0
        or      $t0, $t0, $t1
        mtc0    $t0, CP0_STATUS, 0
        ehb

        # Config: kseg0 cacheable, write-back; every other bit kept.
        mfc0    $t0, CP0_CONFIG, 0
        li      $t1, ~CONFIG_K0
        and     $t0, $t0, $t1
        ori     $t0, $t0, K0_CACHED_WB
        mtc0    $t0, CP0_CONFIG, 0
        nop

        # Timer: Count from zero, Compare zero (clears a pending timer interrupt).
        mtc0    $zero, CP0_COUNT, 0
        mtc0    $zero, CP0_COMPARE, 0
        ehb

        # Relocation offset d = where `here` runs - where it was linked.
        bal     here
        nop
here:
        link_constant $t0, here
        subu    $t2, $ra, $t0                   # t2 = d
        beqz    $t2, startup_zero_state         # placed at the link address: nothing to move
        nop

        # Move [link address, zero area) from link address + d, word by word, ascending.
        # Both ends are 32-byte aligned, so eight words go per turn.
        .globl  startup_move
startup_move:
        link_constant $t3, image_start          # destination
        link_constant $t4, zero_area            # end of the move
        addu    $t5, $t3, $t2                   # source
1:      lw      $v0, 0($t5)
        lw      $v1, 4($t5)
        lw      $t0, 8($t5)
        lw      $t1, 12($t5)
        lw      $t6, 16($t5)
        lw      $t7, 20($t5)
        lw      $t8, 24($t5)
        lw      $t9, 28($t5)
        sw      $v0, 0($t3)
        sw      $v1, 4($t3)
        sw      $t0, 8($t3)
        sw      $t1, 12($t3)
        sw      $t6, 16($t3)
        sw      $t7, 20($t3)
        sw      $t8, 24($t3)
        sw      $t9, 28($t3)
        addiu   $t3, $t3, CACHE_LINE
        bne     $t3, $t4, 1b
        addiu   $t5, $t5, CACHE_LINE

        # Over the same lines: write back the data cache, then invalidate the instruction cache;
        # then wait for every write-back to complete.
        .globl  startup_cache_pass
startup_cache_pass:
        link_constant $t3, image_start
        addiu   $t4, $t4, -CACHE_LINE           # the last line
2:      cache   HIT_WRITEBACK_INV_D, 0($t3)
        cache   HIT_INVALIDATE_I, 0($t3)
        bne     $t3, $t4, 2b
        addiu   $t3, $t3, CACHE_LINE
        sync

        # LoaderState: all eight words zero, ascending.
        .globl  startup_zero_state
startup_zero_state:
        link_constant $t0, loader_state
        sw      $zero, 0($t0)
        sw      $zero, 4($t0)
        sw      $zero, 8($t0)
        sw      $zero, 12($t0)
        sw      $zero, 16($t0)
        sw      $zero, 20($t0)
        sw      $zero, 24($t0)
        sw      $zero, 28($t0)

        # Stack pointer 16 bytes below the stack's top, then a plain jump to run_loader.
        link_constant $sp, initial_sp
        link_constant $t9, run_loader
        jr      $t9
        nop
        .size   startup, . - startup
        .set    pop
