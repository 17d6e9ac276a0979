// The ELF wrapper of the boot file: a 32-bit big-endian MIPS executable whose one loadable
// segment is the raw image at the load address. Everything here follows from the image's
// length; the writer needs neither the compressor nor the linker.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kestova::image {

// File offsets of the boot file's parts for a raw image of `image_length` bytes, in file order.
struct BootFileLayout {
    uint32_t image_length;     // L: the segment, the .text section
    uint32_t image_offset;     // 0x1000
    uint32_t symtab_offset;    // the first 4-byte boundary at or after the image's end
    uint32_t strtab_offset;    // right behind .symtab
    uint32_t shstrtab_offset;  // right behind .strtab
    uint32_t section_headers;  // e_shoff: the first 4-byte boundary behind .shstrtab
    uint32_t file_length;      // e_shoff + e_shentsize * e_shnum: nothing follows the table
};

// The longest raw image whose segment still lies below the top of the address space.
inline constexpr uint32_t max_image_length = 0xFFFFFFFFu - 0x80060000u;

// Throws std::length_error when the image is longer than max_image_length.
BootFileLayout boot_file_layout(uint32_t image_length);

// The boot file's bytes, byte for byte: ELF header, program header, zero fill to 0x1000, the raw
// image, zero fill, .symtab, .strtab, .shstrtab, zero fill, the section header table.
std::vector<uint8_t> wrap_boot_file(std::span<const uint8_t> raw_image);

}  // namespace kestova::image
