// Instruction scanning and the event records: CACHE, SYNC and the writes to Count and Compare,
// found page by page the first time code in a page runs, each given a code hook of its own.
#include <algorithm>

#include "emulator/board_impl.h"
#include "host/bytes.h"

namespace board {

std::optional<Event::Kind> event_kind(uint32_t w) {
    if ((w >> 26) == 0x2F) return Event::Kind::Cache;
    if ((w & 0xFFFFF83F) == 0x0000000F) return Event::Kind::Sync;
    if ((w & 0xFFE0FFFF) == mtc0(0, cp0_count)) return Event::Kind::CountWrite;
    if ((w & 0xFFE0FFFF) == mtc0(0, cp0_compare)) return Event::Kind::CompareWrite;
    return std::nullopt;
}

bool Board::Impl::scan_page(uint32_t page) {
    if (!unscanned[page]) return false;
    unscanned[page] = 0;
    const uint32_t base = page << page_shift;
    auto p = physical(base, 1u << page_shift);
    if (!p) return false;
    bool added = false;
    for (uint32_t off = 0; off < (1u << page_shift); off += 4) {
        if (!event_kind(host::be32(ram + *p + off))) continue;
        if (hooked.insert(base + off).second) {
            pending_hooks.push_back(base + off);
            added = true;
        }
    }
    return added;
}

void Board::Impl::on_event(uc_engine*, uint64_t address, uint32_t, void* user) {
    auto& b = *static_cast<Impl*>(user);
    if (!b.accounting) return;
    const uint32_t a = uint32_t(address);
    const uint32_t w = b.ram_word(a);
    auto kind = event_kind(w);
    if (!kind) return;  // the page changed since it was scanned
    Event e{*kind, 0, 0, b.executed_before(a)};
    const unsigned rs = (w >> 21) & 31, rt = (w >> 16) & 31;
    switch (*kind) {
    case Event::Kind::Cache:
        e.cache_op = uint8_t(rt);
        e.value = b.reg(rs) + uint32_t(int32_t(int16_t(w & 0xFFFF)));
        break;
    case Event::Kind::Sync: break;
    case Event::Kind::CountWrite:
    case Event::Kind::CompareWrite: e.value = b.reg(rt); break;
    }
    b.result.events.push_back(e);
}

void Board::Impl::mark_ram_unscanned() {
    const uint32_t pages = ram_bytes >> page_shift;
    std::fill(unscanned.begin() + (0x80000000u >> page_shift),
              unscanned.begin() + (0x80000000u >> page_shift) + pages, 1);
    std::fill(unscanned.begin() + (0xA0000000u >> page_shift),
              unscanned.begin() + (0xA0000000u >> page_shift) + pages, 1);
}

}  // namespace board
