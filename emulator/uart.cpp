// The UART model: 32-bit reads of the line status register with the busy mode, 32-bit stores to
// the transmit holding register, and every other access counted as a bad one.
#include <cerrno>
#include <cstdio>

#include "emulator/board_impl.h"

namespace board {

uint64_t Board::Impl::on_uart_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
    auto& b = *static_cast<Impl*>(user);
    if (offset != 0x14 || size != 4) {
        ++b.result.uart.bad_accesses;
        b.result.uart.trace += 'x';
        return 0;
    }
    ++b.result.uart.status_reads;
    if (b.busy_left) {
        --b.busy_left;
        b.repeats = 0;  // the line makes progress: not a halt
        b.result.uart.trace += 'b';
        return lsr_busy;
    }
    b.result.uart.trace += 'r';
    return lsr_ready;
}

void Board::Impl::on_uart_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
    auto& b = *static_cast<Impl*>(user);
    if (offset != 0x00 || size != 4) {
        ++b.result.uart.bad_accesses;
        b.result.uart.trace += 'x';
        return;
    }
    const uint32_t word = uint32_t(value);
    ++b.result.uart.stores;
    b.result.uart.words.push_back(word);
    b.result.uart.trace += 'w';
    b.result.console.push_back(char(word & 0xFF));
    if (b.config.console) {
        errno = 0;
        if ((std::fputc(int(word & 0xFF), b.config.console) == EOF || std::fflush(b.config.console) == EOF) &&
            !b.result.console_error)
            b.result.console_error = errno ? errno : EIO;
    }
    b.busy_left = b.config.uart_busy_reads;
    b.repeats = 0;
}

}  // namespace board
