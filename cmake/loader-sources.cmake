# The loader's sources, shared by the device build and the host build of the same code.
# KESTOVA_TOP is the repository's top directory.

# Everything every image carries: console, printing, messages, the stream reader.
set(LOADER_CORE_SOURCES
  ${KESTOVA_TOP}/console/uart.cpp
  ${KESTOVA_TOP}/console/format_number.cpp
  ${KESTOVA_TOP}/console/lp_print.cpp
  ${KESTOVA_TOP}/loader/messages.cpp
)

# The main routine and the unpacking (with the LZMA SDK's decoder).
set(LOADER_MAIN_SOURCES
  ${KESTOVA_TOP}/loader/stream_header.cpp
  ${KESTOVA_TOP}/loader/unpack.cpp
  ${KESTOVA_TOP}/loader/run_loader.cpp
)

# The LZMA SDK's decoder, from Debian's lzma-dev, compiled as it is installed.
set(LZMA_SDK_DIR /usr/include/lzma)
set(LZMA_DECODER_SOURCE ${LZMA_SDK_DIR}/LzmaDec.c)
set(LZMA_DEFINITIONS _LZMA_PROB32)

# Device-only: start-up, processor access, the hand-off and the few C runtime routines.
set(PLATFORM_DEVICE_SOURCES
  ${KESTOVA_TOP}/boot/startup.S
  ${KESTOVA_TOP}/platform/device/enter_kernel.S
  ${KESTOVA_TOP}/platform/device/runtime.cpp
)

# Host-only: the recording stand-in for the processor, the UART and the firmware.
set(PLATFORM_HOST_SOURCES
  ${KESTOVA_TOP}/platform/host/platform.cpp
)

set(LOADER_INCLUDE_DIRS ${KESTOVA_TOP} ${LZMA_SDK_DIR})
