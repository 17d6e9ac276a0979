/*
 * Turns the bytes of a big-endian ELF32 file into plain structures and looks up symbols and
 * sections by name. parse_elf32 checks each table's bounds before reading it, then decodes the
 * fields at their fixed offsets. Sections are read before symbols, because names and symbols are
 * found through section headers. The result owns its strings and keeps no reference to the input.
 */
#include "host/elf32.h"

#include <stdexcept>

#include "host/bytes.h"

namespace host {

namespace {

void need(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("not a valid ELF32 big-endian file: ") + what);
}

// Subtracts instead of adding, so that huge values cannot wrap around. With 100 bytes, offset 90
// and length 20, 20 is compared with the 10 bytes left and refused.
bool within(std::span<const uint8_t> bytes, uint64_t offset, uint64_t length) {
    return offset <= bytes.size() && length <= bytes.size() - offset;
}

// Reads up to the NUL or the end of the table, so an unterminated last string does not run into
// the bytes behind it.
std::string string_at(std::span<const uint8_t> bytes, const Elf32SectionHeader& table, uint32_t offset) {
    need(offset < table.size && within(bytes, table.offset, table.size), "string outside its table");
    std::string s;
    for (uint32_t i = table.offset + offset; i < table.offset + table.size && bytes[i]; ++i)
        s.push_back(char(bytes[i]));
    return s;
}

}  // namespace

Elf32File parse_elf32(std::span<const uint8_t> bytes) {
    // 52 bytes is the size of the ELF32 header; the fixed offsets read below, up to 50 + 2, rely
    // on this check.
    need(bytes.size() >= 52, "shorter than an ELF header");
    const uint8_t* p = bytes.data();
    need(p[0] == 0x7F && p[1] == 'E' && p[2] == 'L' && p[3] == 'F', "no ELF magic");
    need(p[4] == 1, "not a 32-bit ELF file");
    need(p[5] == 2, "not big-endian");

    Elf32File f{};
    Elf32Header& h = f.header;
    std::copy(p, p + 16, h.ident);
    h.type = be16(p + 16);
    h.machine = be16(p + 18);
    h.version = be32(p + 20);
    h.entry = be32(p + 24);
    h.phoff = be32(p + 28);
    h.shoff = be32(p + 32);
    h.flags = be32(p + 36);
    h.ehsize = be16(p + 40);
    h.phentsize = be16(p + 42);
    h.phnum = be16(p + 44);
    h.shentsize = be16(p + 46);
    h.shnum = be16(p + 48);
    h.shstrndx = be16(p + 50);

    if (h.phnum) {
        need(h.phentsize >= 32, "program header entries too small");
        need(within(bytes, h.phoff, uint64_t(h.phnum) * h.phentsize), "program headers outside the file");
        for (unsigned i = 0; i < h.phnum; ++i) {
            // Steps by the file's own entry size, which may exceed the 32 bytes decoded. The
            // segment's offset and filesz are stored as read, without comparing them with the
            // file's length.
            const uint8_t* q = p + h.phoff + i * h.phentsize;
            f.segments.push_back({be32(q), be32(q + 4), be32(q + 8), be32(q + 12), be32(q + 16),
                                  be32(q + 20), be32(q + 24), be32(q + 28)});
        }
    }
    if (h.shoff && h.shnum) {
        need(h.shentsize >= 40, "section header entries too small");
        need(within(bytes, h.shoff, uint64_t(h.shnum) * h.shentsize), "section headers outside the file");
        for (unsigned i = 0; i < h.shnum; ++i) {
            const uint8_t* q = p + h.shoff + i * h.shentsize;
            Elf32SectionHeader s{};
            s.name = be32(q);
            s.type = be32(q + 4);
            s.flags = be32(q + 8);
            s.addr = be32(q + 12);
            s.offset = be32(q + 16);
            s.size = be32(q + 20);
            s.link = be32(q + 24);
            s.info = be32(q + 28);
            s.addralign = be32(q + 32);
            s.entsize = be32(q + 36);
            f.sections.push_back(s);
        }
        // An index past the section table leaves the names empty instead of failing, and section()
        // then finds nothing by name.
        if (h.shstrndx < f.sections.size()) {
            const auto shstr = f.sections[h.shstrndx];
            for (auto& s : f.sections) s.name_text = string_at(bytes, shstr, s.name);
        }
        for (const auto& s : f.sections) {
            if (s.type != 2 /* SHT_SYMTAB */) continue;
            need(s.entsize == 16 && within(bytes, s.offset, s.size), "symbol table outside the file");
            need(s.link < f.sections.size(), "symbol table without a string table");
            const auto& strtab = f.sections[s.link];
            // Takes whole entries only: a size of 40 yields those at 0 and 16, as one at 32 would
            // need 48 bytes.
            for (uint32_t off = 0; off + 16 <= s.size; off += 16) {
                const uint8_t* q = p + s.offset + off;
                Elf32Symbol sym{};
                sym.name = be32(q);
                sym.value = be32(q + 4);
                sym.size = be32(q + 8);
                sym.info = q[12];
                sym.other = q[13];
                sym.shndx = be16(q + 14);
                sym.name_text = string_at(bytes, strtab, sym.name);
                f.symbols.push_back(sym);
            }
            break;
        }
    }
    return f;
}

// Returns the first match in table order. An empty optional tells a missing symbol from one whose
// value is 0.
std::optional<uint32_t> Elf32File::symbol(const std::string& name) const {
    for (const auto& s : symbols)
        if (s.name_text == name) return s.value;
    return std::nullopt;
}

// The pointer refers into sections, so it holds only while this object lives and that vector is
// unchanged.
const Elf32SectionHeader* Elf32File::section(const std::string& name) const {
    for (const auto& s : sections)
        if (s.name_text == name) return &s;
    return nullptr;
}

}  // namespace host
