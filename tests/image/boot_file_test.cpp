// The ELF wrapper, field by field, for raw images of every length modulo 4: the writer alone,
// checked through the independent ELF reader and the raw bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "host/bytes.h"
#include "host/elf32.h"
#include "image/boot_file.h"

namespace {

using kestova::image::boot_file_layout;
using kestova::image::wrap_boot_file;

constexpr uint32_t load = 0x80060000;

std::vector<uint8_t> raw_image(uint32_t length) {
    std::vector<uint8_t> raw(length);
    for (uint32_t i = 0; i < length; ++i) raw[i] = uint8_t((i * 7 + 3) | 1);  // never zero
    return raw;
}

bool all_zero(std::span<const uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

struct Case {
    const char* what;
    uint32_t length;
};

const Case cases[] = {
    {"one byte (1 mod 4)", 1},
    {"two bytes (2 mod 4)", 2},
    {"three bytes (3 mod 4)", 3},
    {"one word (0 mod 4)", 4},
    {"small image, 1 mod 4", 5645},
    {"production image less two, 0 mod 4", 7051716},
    {"production image less one, 1 mod 4", 7051717},
    {"production image, 2 mod 4", 7051718},
    {"production image plus one, 3 mod 4", 7051719},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class Wrapper : public ::testing::TestWithParam<Case> {};

TEST_P(Wrapper, EveryField) {
    const uint32_t L = GetParam().length;
    const auto raw = raw_image(L);
    const auto file = wrap_boot_file(raw);
    const auto elf = host::parse_elf32(file);

    // Offsets by the rules: .symtab at the first 4-byte boundary at or after the image's end,
    // 210 bytes of tables, two zero bytes, 200 bytes of section headers, nothing after.
    const uint32_t symtab = (0x1000 + L + 3) / 4 * 4;
    const uint32_t shoff = symtab + 212;
    ASSERT_EQ(file.size(), symtab + 412u);
    ASSERT_EQ(file.size(), elf.header.shoff + uint32_t(elf.header.shentsize) * elf.header.shnum);

    const auto& h = elf.header;
    const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 1, 2, 1, 0, 0};
    EXPECT_EQ(std::memcmp(h.ident, ident, 16), 0);
    EXPECT_EQ(h.type, 2);
    EXPECT_EQ(h.machine, 8);
    EXPECT_EQ(h.version, 1u);
    EXPECT_EQ(h.entry, load);
    EXPECT_EQ(h.phoff, 52u);
    EXPECT_EQ(h.shoff, shoff);
    EXPECT_EQ(h.flags, 0u);
    EXPECT_EQ(h.ehsize, 52);
    EXPECT_EQ(h.phentsize, 32);
    EXPECT_EQ(h.phnum, 1);
    EXPECT_EQ(h.shentsize, 40);
    EXPECT_EQ(h.shnum, 5);
    EXPECT_EQ(h.shstrndx, 4);

    ASSERT_EQ(elf.segments.size(), 1u);
    const auto& p = elf.segments[0];
    EXPECT_EQ(p.type, 1u);
    EXPECT_EQ(p.offset, 0x1000u);
    EXPECT_EQ(p.vaddr, load);
    EXPECT_EQ(p.paddr, load);
    EXPECT_EQ(p.filesz, L);
    EXPECT_EQ(p.memsz, L);
    EXPECT_EQ(p.flags, 5u);
    EXPECT_EQ(p.align, 0x1000u);

    // Zero fill behind the program header, the image itself, the fills around the tables.
    EXPECT_TRUE(all_zero(std::span(file).subspan(84, 0x1000 - 84)));
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), file.begin() + 0x1000));
    const uint32_t fill = symtab - (0x1000 + L);
    EXPECT_EQ(fill, (4 - L % 4) % 4);
    EXPECT_TRUE(all_zero(std::span(file).subspan(0x1000 + L, fill)));
    EXPECT_TRUE(all_zero(std::span(file).subspan(symtab + 210, 2)));

    struct Section {
        const char* name;
        uint32_t name_offset, type, flags, addr, offset, size, link, info, align, entsize;
    };
    const Section sections[] = {
        {"", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {".text", 27, 1, 6, load, 0x1000, L, 0, 0, 1, 0},
        {".symtab", 1, 2, 0, 0, symtab, 96, 3, 2, 4, 16},
        {".strtab", 9, 3, 0, 0, symtab + 96, 81, 0, 0, 1, 0},
        {".shstrtab", 17, 3, 0, 0, symtab + 177, 33, 0, 0, 1, 0},
    };
    ASSERT_EQ(elf.sections.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        const auto& s = elf.sections[i];
        const auto& e = sections[i];
        SCOPED_TRACE(std::string("section ") + std::to_string(i) + " " + e.name);
        EXPECT_EQ(s.name_text, e.name);
        EXPECT_EQ(s.name, e.name_offset);
        EXPECT_EQ(s.type, e.type);
        EXPECT_EQ(s.flags, e.flags);
        EXPECT_EQ(s.addr, e.addr);
        EXPECT_EQ(s.offset, e.offset);
        EXPECT_EQ(s.size, e.size);
        EXPECT_EQ(s.link, e.link);
        EXPECT_EQ(s.info, e.info);
        EXPECT_EQ(s.addralign, e.align);
        EXPECT_EQ(s.entsize, e.entsize);
    }

    const std::string strtab("\0startup\0_binary_loader_bin_size\0_binary_loader_bin_start\0_binary_loader_bin_end\0", 81);
    const std::string shstrtab("\0.symtab\0.strtab\0.shstrtab\0.text\0", 33);
    EXPECT_EQ(std::string(file.begin() + symtab + 96, file.begin() + symtab + 177), strtab);
    EXPECT_EQ(std::string(file.begin() + symtab + 177, file.begin() + symtab + 210), shstrtab);

    struct Symbol {
        const char* name;
        uint32_t name_offset, value;
        uint8_t info;
        uint16_t shndx;
    };
    const Symbol symbols[] = {
        {"", 0, 0, 0x00, 0},
        {"", 0, load, 0x03, 1},
        {"startup", 1, load, 0x10, 1},
        {"_binary_loader_bin_size", 9, L, 0x10, 0xFFF1},
        {"_binary_loader_bin_start", 33, load, 0x10, 1},
        {"_binary_loader_bin_end", 58, load + L, 0x10, 1},
    };
    ASSERT_EQ(elf.symbols.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        const auto& s = elf.symbols[i];
        const auto& e = symbols[i];
        SCOPED_TRACE("symbol " + std::to_string(i) + " " + e.name);
        EXPECT_EQ(s.name_text, e.name);
        EXPECT_EQ(s.name, e.name_offset);
        EXPECT_EQ(s.value, e.value);
        EXPECT_EQ(s.size, 0u);
        EXPECT_EQ(s.info, e.info);
        EXPECT_EQ(s.other, 0);
        EXPECT_EQ(s.shndx, e.shndx);
    }
    EXPECT_EQ(*elf.symbol("_binary_loader_bin_end") - *elf.symbol("_binary_loader_bin_start"),
              *elf.symbol("_binary_loader_bin_size"));

    // The layout the builder reports is the one written.
    const auto l = boot_file_layout(L);
    EXPECT_EQ(l.symtab_offset, symtab);
    EXPECT_EQ(l.strtab_offset, symtab + 96);
    EXPECT_EQ(l.shstrtab_offset, symtab + 177);
    EXPECT_EQ(l.section_headers, shoff);
    EXPECT_EQ(l.file_length, file.size());
}

INSTANTIATE_TEST_SUITE_P(Lengths, Wrapper, ::testing::ValuesIn(cases),
                         [](const auto& info) { return "L" + std::to_string(info.param.length); });

// The boot file of the production kernel (a raw image of 7,051,718 bytes): its known offsets,
// length and header bytes.
TEST(WrapperProductionImage, KnownFigures) {
    const uint32_t L = 7051718;
    const auto file = wrap_boot_file(raw_image(L));
    EXPECT_EQ(file.size(), 7056228u);
    const auto l = boot_file_layout(L);
    EXPECT_EQ(l.symtab_offset, 0x6BA9C8u);
    EXPECT_EQ(l.strtab_offset, 0x6BAA28u);
    EXPECT_EQ(l.shstrtab_offset, 0x6BAA79u);
    EXPECT_EQ(l.section_headers, 7056028u);
    EXPECT_EQ(l.section_headers, 0x6BAA9Cu);
    EXPECT_EQ(l.file_length, 0x6BAB64u);

    // ELF header and program header, byte for byte.
    const uint8_t headers[84] = {
        0x7F, 'E', 'L', 'F', 1, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // e_ident
        0x00, 0x02, 0x00, 0x08,                                  // EXEC, MIPS
        0x00, 0x00, 0x00, 0x01,                                  // e_version
        0x80, 0x06, 0x00, 0x00,                                  // e_entry
        0x00, 0x00, 0x00, 0x34,                                  // e_phoff
        0x00, 0x6B, 0xAA, 0x9C,                                  // e_shoff
        0x00, 0x00, 0x00, 0x00,                                  // e_flags
        0x00, 0x34, 0x00, 0x20, 0x00, 0x01,                      // ehsize, phentsize, phnum
        0x00, 0x28, 0x00, 0x05, 0x00, 0x04,                      // shentsize, shnum, shstrndx
        0x00, 0x00, 0x00, 0x01,                                  // PT_LOAD
        0x00, 0x00, 0x10, 0x00,                                  // p_offset
        0x80, 0x06, 0x00, 0x00, 0x80, 0x06, 0x00, 0x00,          // p_vaddr, p_paddr
        0x00, 0x6B, 0x99, 0xC6, 0x00, 0x6B, 0x99, 0xC6,          // p_filesz, p_memsz
        0x00, 0x00, 0x00, 0x05,                                  // R + X
        0x00, 0x00, 0x10, 0x00,                                  // p_align
    };
    EXPECT_EQ(std::memcmp(file.data(), headers, sizeof headers), 0);
    const auto elf = host::parse_elf32(file);
    EXPECT_EQ(*elf.symbol("_binary_loader_bin_end"), 0x807199C6u);
    EXPECT_EQ(*elf.symbol("_binary_loader_bin_size"), 0x6B99C6u);
}

TEST(WrapperLimits, ImageBeyondTheAddressSpace) {
    EXPECT_NO_THROW(boot_file_layout(kestova::image::max_image_length));
    EXPECT_THROW(boot_file_layout(kestova::image::max_image_length + 1), std::length_error);
}

}  // namespace
