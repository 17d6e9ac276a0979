// A reader for 32-bit big-endian ELF files: enough for the board emulator to load a boot file and
// for the tests to check one field by field.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace host {

struct Elf32Header {
    uint8_t ident[16];
    uint16_t type, machine;
    uint32_t version, entry, phoff, shoff, flags;
    uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};

struct Elf32ProgramHeader {
    uint32_t type, offset, vaddr, paddr, filesz, memsz, flags, align;
};

struct Elf32SectionHeader {
    std::string name_text;  // resolved through .shstrtab
    uint32_t name, type, flags, addr, offset, size, link, info, addralign, entsize;
};

struct Elf32Symbol {
    std::string name_text;  // resolved through the symbol table's string table
    uint32_t name, value, size;
    uint8_t info, other;
    uint16_t shndx;
};

struct Elf32File {
    Elf32Header header;
    std::vector<Elf32ProgramHeader> segments;
    std::vector<Elf32SectionHeader> sections;
    std::vector<Elf32Symbol> symbols;  // of the first SHT_SYMTAB, in table order

    std::optional<uint32_t> symbol(const std::string& name) const;
    const Elf32SectionHeader* section(const std::string& name) const;
};

// Parses `bytes`; throws std::runtime_error saying what is wrong. Every table that a header
// names must lie within the file.
Elf32File parse_elf32(std::span<const uint8_t> bytes);

}  // namespace host
