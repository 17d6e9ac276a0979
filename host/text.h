// Small text helpers for the host tools' reports.
#pragma once

#include <cstdint>
#include <string>

namespace host {

// `n` in decimal with commas between groups of three digits: 24,772,608.
inline std::string grouped(uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace host
