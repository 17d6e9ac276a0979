# Cross toolchain for the device build: MIPS32r2 big-endian (74Kc), freestanding, no PIC.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)
set(CMAKE_ASM_COMPILER mips-linux-gnu-gcc)
set(CMAKE_LINKER mips-linux-gnu-ld)
set(CMAKE_AR mips-linux-gnu-ar)
set(CMAKE_OBJCOPY mips-linux-gnu-objcopy)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Code model and machine: no abicalls, no PIC, no small data (gp is the firmware's, untouched).
set(_kestova_machine "-EB -march=mips32r2 -mtune=74kc -mno-abicalls -fno-pic -mno-shared -G0 -mno-gpopt")
# Freestanding: no libc, no exceptions or RTTI, no unwind tables, no hidden tables in .rodata.
set(_kestova_freestanding "-ffreestanding -nostdlib -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-tree-switch-conversion -fno-jump-tables -mno-check-zero-division -fno-common")
set(CMAKE_C_FLAGS_INIT "${_kestova_machine} ${_kestova_freestanding}")
set(CMAKE_CXX_FLAGS_INIT "${_kestova_machine} ${_kestova_freestanding} -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit")
set(CMAKE_ASM_FLAGS_INIT "${_kestova_machine}")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
