/*
 * Wraps a raw MIPS image in a big-endian ELF32 executable with one loadable segment, a symbol
 * table and section headers. The symbols and sections are constant tables whose fields are either
 * fixed numbers or a tag for a value that depends on the image. boot_file_layout first computes
 * every offset from the image length; wrap_boot_file then writes the parts in file order through
 * Writer, which checks the positions against that layout. A change to a table therefore moves the
 * offsets and the written bytes together.
 */
#include "image/boot_file.h"

#include <stdexcept>
#include <string>
#include <string_view>

#include "boot/layout.h"
#include "host/bytes.h"

namespace kestova::image {

namespace {

constexpr uint32_t image_offset = 0x1000;  // the segment's file offset and its alignment
constexpr uint32_t image_address = layout::load_address;

// ELF constants used below.
constexpr uint16_t et_exec = 2, em_mips = 8;
constexpr uint32_t pt_load = 1, pf_x = 1, pf_r = 4;
constexpr uint32_t sht_null = 0, sht_progbits = 1, sht_symtab = 2, sht_strtab = 3;
constexpr uint32_t shf_alloc = 2, shf_execinstr = 4;
constexpr uint8_t stb_local = 0, stb_global = 1, stt_notype = 0, stt_section = 3;
constexpr uint16_t shn_undef = 0, shn_abs = 0xFFF1;

constexpr uint32_t elf_header_size = 52, program_header_size = 32;
constexpr uint32_t section_header_size = 40, symbol_size = 16;

// Rounds up to a multiple of 4: 0x100A becomes 0x100C, and 0x100C stays as it is.
constexpr uint32_t align4(uint32_t v) { return (v + 3) & ~3u; }

// What a field holds: a constant, or one of the values that follow from the image and the layout.
enum class From {
    constant, image_address, image_end, image_length,
    image_offset, symtab_offset, strtab_offset, shstrtab_offset,
    symtab_size, strtab_size, shstrtab_size,
};
// The constant counts only when from is From::constant; for the other tags it stays 0 and is
// ignored.
struct Value {
    From from;
    uint32_t constant = 0;
};
constexpr Value k(uint32_t v) { return {From::constant, v}; }
constexpr Value zero = k(0);

// ---- the tables as data ----

// String tables: a NUL, then each name with its NUL, in this stored order.
constexpr std::string_view strtab_names[] = {
    "startup", "_binary_loader_bin_size", "_binary_loader_bin_start", "_binary_loader_bin_end"};
// The order fixes the offsets that the section headers store: .symtab is at 1, .strtab at 9,
// .shstrtab at 17 and .text at 27, and the table is 33 bytes long.
constexpr std::string_view shstrtab_names[] = {".symtab", ".strtab", ".shstrtab", ".text"};

// One entry of .symtab. The section field is an index into section_rows or one of the reserved
// shn_ values.
struct SymbolRow {
    std::string_view name;  // in .strtab; empty: offset 0
    Value value;
    uint8_t bind, type;
    uint16_t section;
};
// Positions in section_rows, stored in the file as links between sections. They are written by
// hand, and the static_assert behind that table catches a row that has moved.
constexpr uint16_t text_index = 1, strtab_index = 3, shstrtab_index = 4;
// ELF wants local symbols ahead of global ones, with the index of the first global in the table's
// info field. Here rows 0 and 1 are local, which gives 2.
constexpr uint32_t first_global = 2;  // .symtab's info: the first global symbol
// Row 0 is the empty symbol that ELF reserves. The length symbol is absolute because its value is
// a size and not an address in .text, so relocation must not shift it.
constexpr SymbolRow symbol_rows[] = {
    {"", zero, stb_local, stt_notype, shn_undef},
    {"", {From::image_address}, stb_local, stt_section, text_index},
    {"startup", {From::image_address}, stb_global, stt_notype, text_index},
    {"_binary_loader_bin_size", {From::image_length}, stb_global, stt_notype, shn_abs},
    {"_binary_loader_bin_start", {From::image_address}, stb_global, stt_notype, text_index},
    {"_binary_loader_bin_end", {From::image_end}, stb_global, stt_notype, text_index},
};
static_assert(symbol_rows[first_global].bind == stb_global && symbol_rows[first_global - 1].bind == stb_local);

struct SectionRow {
    std::string_view name;  // in .shstrtab
    uint32_t type, flags;
    Value address, offset, size;
    uint32_t link, info, align, entry_size;
};
// Row 0 is the null section that ELF requires. Only .text is flagged as occupying memory; the
// other sections have address 0 and lie outside the loaded segment.
constexpr SectionRow section_rows[] = {
    {"", sht_null, 0, zero, zero, zero, 0, 0, 0, 0},
    {".text", sht_progbits, shf_alloc | shf_execinstr, {From::image_address}, {From::image_offset},
     {From::image_length}, 0, 0, 1, 0},
    {".symtab", sht_symtab, 0, zero, {From::symtab_offset}, {From::symtab_size}, strtab_index,
     first_global, 4, symbol_size},
    {".strtab", sht_strtab, 0, zero, {From::strtab_offset}, {From::strtab_size}, 0, 0, 1, 0},
    {".shstrtab", sht_strtab, 0, zero, {From::shstrtab_offset}, {From::shstrtab_size}, 0, 0, 1, 0},
};
constexpr uint16_t section_count = std::size(section_rows);
static_assert(section_rows[text_index].name == ".text" && section_rows[strtab_index].name == ".strtab" &&
              section_rows[shstrtab_index].name == ".shstrtab");

template <size_t N>
std::string string_table(const std::string_view (&names)[N]) {
    // The leading NUL makes offset 0 the empty name, which unnamed symbols and the null section
    // use.
    std::string table(1, '\0');
    for (auto name : names) table.append(name).push_back('\0');
    return table;
}
// Both strings are built during static initialization, so the layout functions, which read their
// sizes, must not be called from another source file's static initializers.
const std::string strtab = string_table(strtab_names);
const std::string shstrtab = string_table(shstrtab_names);
constexpr uint32_t symtab_size = std::size(symbol_rows) * symbol_size;

// Offset of `name` in `table`; 0 for the empty name.
uint32_t name_offset(const std::string& table, std::string_view name) {
    if (name.empty()) return 0;
    // The NULs on both sides make the search match a whole name, never a piece of a longer one.
    // The match begins at the leading NUL, hence the + 1 below: "startup" is found at 0 and yields
    // 1.
    std::string key = '\0' + std::string(name) + '\0';
    auto at = table.find(key);
    if (at == std::string::npos) throw std::logic_error("name missing from its string table");
    return uint32_t(at + 1);
}

// Resolves a table field for one particular layout. image_end is the address one past the image's
// last byte.
uint32_t value(Value v, const BootFileLayout& l) {
    switch (v.from) {
    case From::constant: return v.constant;
    case From::image_address: return image_address;
    case From::image_end: return image_address + l.image_length;
    case From::image_length: return l.image_length;
    case From::image_offset: return l.image_offset;
    case From::symtab_offset: return l.symtab_offset;
    case From::strtab_offset: return l.strtab_offset;
    case From::shstrtab_offset: return l.shstrtab_offset;
    case From::symtab_size: return symtab_size;
    case From::strtab_size: return uint32_t(strtab.size());
    case From::shstrtab_size: return uint32_t(shstrtab.size());
    }
    // Reached only if v.from holds a value without a case above, so a forgotten tag stops the
    // build of the file instead of writing a wrong field.
    throw std::logic_error("unknown field source");
}

// ---- writing, field by field, big-endian ----

class Writer {
public:
    // Keeps a reference, so the vector must outlive the Writer. Everything is appended, which
    // makes the vector's size the current file offset.
    explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v) { host::put_be16(grow(2), v); }
    void u32(uint32_t v) { host::put_be32(grow(4), v); }
    void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    // Adds no terminator; the string tables already contain their NULs.
    void text(const std::string& s) { out_.insert(out_.end(), s.begin(), s.end()); }
    // Zero bytes up to `offset`, which the parts written so far must not have passed.
    void zero_to(uint32_t offset) {
        if (out_.size() > offset) throw std::logic_error("boot file parts overlap");
        out_.resize(offset, 0);
    }
    uint32_t at() const { return uint32_t(out_.size()); }

private:
    // Returns the first of the n new bytes. The address is taken after the resize, which may move
    // the buffer, and is good only until the next append.
    uint8_t* grow(size_t n) {
        out_.resize(out_.size() + n);
        return out_.data() + out_.size() - n;
    }
    std::vector<uint8_t>& out_;
};

// The fields must add up to the 52 bytes of elf_header_size, since e_phoff points right behind
// them: 16 of ident, two halfwords, five words and six halfwords.
void write_elf_header(Writer& w, const BootFileLayout& l) {
    const uint8_t ident[16] = {0x7F, 'E', 'L', 'F',
                               1,   // 32-bit objects
                               2,   // big-endian
                               1,   // version
                               0,   // System V
                               0};  // ABI version; the rest zero
    w.bytes(ident);
    w.u16(et_exec);
    w.u16(em_mips);
    w.u32(1);                  // e_version
    w.u32(image_address);      // e_entry: `startup`, the image's first byte
    w.u32(elf_header_size);    // e_phoff: right behind this header
    w.u32(l.section_headers);  // e_shoff
    w.u32(0);                  // e_flags
    w.u16(elf_header_size);
    w.u16(program_header_size);
    w.u16(1);                  // e_phnum
    w.u16(section_header_size);
    w.u16(section_count);
    w.u16(shstrtab_index);     // e_shstrndx
}

void write_program_header(Writer& w, const BootFileLayout& l) {
    w.u32(pt_load);
    w.u32(l.image_offset);     // p_offset
    w.u32(image_address);      // p_vaddr
    w.u32(image_address);      // p_paddr: the same, so a firmware may load by either
    w.u32(l.image_length);     // p_filesz
    w.u32(l.image_length);     // p_memsz: no zero-filled memory
    w.u32(pf_r | pf_x);
    // ELF requires address and file offset to agree modulo this alignment. The offset is 0x1000
    // itself, so the load address has to be a multiple of 0x1000.
    w.u32(image_offset);       // p_align
}

void write_symbols(Writer& w, const BootFileLayout& l) {
    for (const auto& s : symbol_rows) {
        w.u32(name_offset(strtab, s.name));
        w.u32(value(s.value, l));
        w.u32(0);              // size
        // Binding goes in the upper four bits and type in the lower: a global without a type is
        // 0x10, the local section symbol 0x03.
        w.u8(uint8_t(s.bind << 4 | s.type));
        w.u8(0);               // default visibility
        w.u16(s.section);
    }
}

// Ten words per row make up the 40 bytes of section_header_size, which the layout uses to compute
// the file's length.
void write_section_headers(Writer& w, const BootFileLayout& l) {
    for (const auto& s : section_rows) {
        w.u32(name_offset(shstrtab, s.name));
        w.u32(s.type);
        w.u32(s.flags);
        w.u32(value(s.address, l));
        w.u32(value(s.offset, l));
        w.u32(value(s.size, l));
        w.u32(s.link);
        w.u32(s.info);
        w.u32(s.align);
        w.u32(s.entry_size);
    }
}

}  // namespace

// Places the parts one behind another. For a 10-byte image the symbols start at 0x100C, .strtab 96
// bytes later at 0x106C, .shstrtab 81 bytes later at 0x10BD, and the section headers at 0x10E0,
// rounded up from 0x10DE. Five headers of 40 bytes end the file at 0x11A8.
BootFileLayout boot_file_layout(uint32_t image_length) {
    if (image_length > max_image_length)
        throw std::length_error("a raw image of " + std::to_string(image_length) +
                                " bytes does not fit the address space behind the load address");
    BootFileLayout l{};
    l.image_length = image_length;
    l.image_offset = image_offset;
    l.symtab_offset = align4(image_offset + image_length);
    l.strtab_offset = l.symtab_offset + symtab_size;
    l.shstrtab_offset = l.strtab_offset + uint32_t(strtab.size());
    l.section_headers = align4(l.shstrtab_offset + uint32_t(shstrtab.size()));
    l.file_length = l.section_headers + section_count * section_header_size;
    return l;
}

std::vector<uint8_t> wrap_boot_file(std::span<const uint8_t> raw_image) {
    // Checked on the full size_t before the cast below, which would otherwise cut 2^32 + 4 down to
    // 4 and pass the same check in boot_file_layout.
    if (raw_image.size() > max_image_length)
        throw std::length_error("a raw image of " + std::to_string(raw_image.size()) +
                                " bytes does not fit the address space behind the load address");
    const BootFileLayout l = boot_file_layout(uint32_t(raw_image.size()));

    std::vector<uint8_t> file;
    file.reserve(l.file_length);
    Writer w(file);
    write_elf_header(w, l);
    write_program_header(w, l);
    // Each zero_to pads to the next part's planned offset and throws if the parts before it ran
    // past that point, so the calls must follow file order.
    w.zero_to(l.image_offset);
    w.bytes(raw_image);
    w.zero_to(l.symtab_offset);
    write_symbols(w, l);
    w.zero_to(l.strtab_offset);
    w.text(strtab);
    w.zero_to(l.shstrtab_offset);
    w.text(shstrtab);
    w.zero_to(l.section_headers);
    write_section_headers(w, l);
    // No zero_to follows the section headers, so this comparison is what verifies their length.
    if (w.at() != l.file_length) throw std::logic_error("boot file length differs from its layout");
    return file;
}

}  // namespace kestova::image
