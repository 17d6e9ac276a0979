# The hand-off into the kernel: called as enter_kernel(a0, a1, a2, a3, entry) with the entry as
# the fifth argument word on the caller's stack. Releases every frame by putting the stack
# pointer back where startup set it, and jumps with a0..a3 untouched.
        .text
        .set    noreorder
        .globl  enter_kernel
        .type   enter_kernel, @function
enter_kernel:
        lw      $t9, 16($sp)
        lui     $sp, %hi(initial_sp)
        jr      $t9
        addiu   $sp, $sp, %lo(initial_sp)
        .size   enter_kernel, . - enter_kernel
