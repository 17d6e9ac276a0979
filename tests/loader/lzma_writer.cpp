#include "lzma_writer.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace lzma_test {

namespace {

// A probability is the chance of a 0 bit in 2048ths, so the model's starting value of 1024 means
// even odds.
constexpr unsigned probability_bits = 11;
constexpr uint32_t probability_scale = 1u << probability_bits;
constexpr unsigned move_bits = 5;
constexpr uint32_t range_top = 1u << 24;
constexpr uint32_t end_marker_distance = 0xFFFFFFFF;  // zero-based

template <typename T, size_t N>
void fill(T (&array)[N], T value) {
    std::fill(std::begin(array), std::end(array), value);
}

template <typename T, size_t N, size_t M>
void fill(T (&array)[N][M], T value) {
    for (auto& row : array) std::fill(std::begin(row), std::end(row), value);
}

}  // namespace

std::vector<uint8_t> header(uint8_t properties, uint32_t dictionary_size, uint64_t size) {
    std::vector<uint8_t> h = {properties};
    for (int i = 0; i < 4; ++i) h.push_back(uint8_t(dictionary_size >> (8 * i)));
    for (int i = 0; i < 8; ++i) h.push_back(uint8_t(size >> (8 * i)));
    return h;
}

std::vector<uint8_t> stream(uint8_t properties, uint32_t dictionary_size, uint64_t size,
                            std::span<const uint8_t> data) {
    auto s = header(properties, dictionary_size, size);
    s.insert(s.end(), data.begin(), data.end());
    return s;
}

Writer::LengthModel::LengthModel() {
    fill(low, Prob(1024));
    fill(mid, Prob(1024));
    fill(high, Prob(1024));
}

Writer::Writer(Properties properties) : props_(properties) {
    // These limits keep pos_state() below the 16 columns of the model's arrays and the shift by 8
    // - lc in literal() from going negative.
    if (props_.lc > 8 || props_.lp > 4 || props_.pb > 4) throw std::invalid_argument("lc/lp/pb");
    fill(is_match_, Prob(1024));
    fill(is_rep_, Prob(1024));
    fill(is_rep_g0_, Prob(1024));
    fill(is_rep_g1_, Prob(1024));
    fill(is_rep_g2_, Prob(1024));
    fill(is_rep0_long_, Prob(1024));
    fill(pos_slot_, Prob(1024));
    fill(footer_, Prob(1024));
    fill(align_, Prob(1024));
    literal_.assign(size_t(0x300) << (props_.lc + props_.lp), Prob(1024));
}

void Writer::shift_low() {
    // A top byte of 0xFF without a carry can't be written yet, because a later carry would turn it
    // into 0x00 and raise the byte before it. It is only counted in cache_size_, and goes out
    // behind cache_ once the carry is known.
    if (uint32_t(low_) < 0xFF000000u || (low_ >> 32) != 0) {
        uint8_t carry = uint8_t(low_ >> 32);
        uint8_t byte = cache_;
        do {
            data_.push_back(uint8_t(byte + carry));
            byte = 0xFF;
        } while (--cache_size_ != 0);
        cache_ = uint8_t(uint32_t(low_) >> 24);
    }
    ++cache_size_;
    low_ = uint32_t(uint32_t(low_) << 8);
}

void Writer::normalise() {
    last_bit_normalised_ = false;
    while (range_ < range_top) {
        range_ <<= 8;
        shift_low();
        ++normalisations_;
        last_bit_normalised_ = true;
    }
}

void Writer::bit(Prob& prob, unsigned value) {
    const uint32_t bound = (range_ >> probability_bits) * prob;
    if (value == 0) {
        range_ = bound;
        prob = Prob(prob + ((probability_scale - prob) >> move_bits));
    } else {
        low_ += bound;
        range_ -= bound;
        prob = Prob(prob - (prob >> move_bits));
    }
    normalise();
}

void Writer::direct_bits(uint32_t value, unsigned count) {
    while (count-- > 0) {
        range_ >>= 1;
        if ((value >> count) & 1) low_ += range_;
        normalise();
    }
}

void Writer::tree(Prob* probs, unsigned bits, uint32_t value) {
    // The leading 1 makes each prefix a distinct index: 5 in three bits uses entries 1, 3 and 6.
    // Entry 0 stays unused.
    uint32_t m = 1;
    while (bits-- > 0) {
        const unsigned b = (value >> bits) & 1;
        bit(probs[m], b);
        m = (m << 1) | b;
    }
}

void Writer::reverse_tree(Prob* probs, unsigned bits, uint32_t value) {
    uint32_t m = 1;
    for (unsigned i = 0; i < bits; ++i) {
        const unsigned b = (value >> i) & 1;
        bit(probs[m], b);
        m = (m << 1) | b;
    }
}

void Writer::literal(uint8_t byte) {
    const size_t pos = output_.size();
    const unsigned previous = pos == 0 ? 0 : output_.back();
    const size_t context =
        ((pos & ((1u << props_.lp) - 1)) << props_.lc) + (previous >> (8 - props_.lc));
    Prob* probs = &literal_[0x300 * context];

    bit(is_match_[state_][pos_state()], 0);
    if (state_ < 7) {
        tree(probs, 8, byte);
    } else {
        // Coded against the byte at rep0 until the first bit that differs.
        unsigned match_byte = pos >= reps_[0] ? output_[pos - reps_[0]] : 0;
        // While the bits agree, offs selects the 0x100 entries for a match bit of 0 or those for
        // 1. The first difference clears it, and the rest use the plain tree at the start of the
        // 0x300 entries.
        unsigned offs = 0x100, symbol = 1;
        for (int i = 7; i >= 0; --i) {
            const unsigned b = (byte >> i) & 1;
            match_byte <<= 1;
            const unsigned match_bit = match_byte & offs;
            bit(probs[offs + match_bit + symbol], b);
            symbol = (symbol << 1) | b;
            offs &= b ? match_bit : ~match_bit;
        }
    }
    // States below 7 mean that the last symbol was a literal. After a match in state 7, literals
    // lead through 4 and 1 to 0.
    state_ = state_ < 4 ? 0 : state_ < 10 ? state_ - 3 : state_ - 6;
    output_.push_back(byte);
}

void Writer::literals(std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) literal(b);
}

void Writer::length(LengthModel& model, uint32_t len, unsigned pos_state) {
    if (len < 2 || len > 273) throw std::invalid_argument("match length");
    len -= 2;
    if (len < 8) {
        bit(model.choice, 0);
        tree(model.low[pos_state], 3, len);
    } else if (len < 16) {
        bit(model.choice, 1);
        bit(model.choice2, 0);
        tree(model.mid[pos_state], 3, len - 8);
    } else {
        bit(model.choice, 1);
        bit(model.choice2, 1);
        tree(model.high, 8, len - 16);
    }
}

void Writer::distance(uint32_t d, uint32_t len) {
    const unsigned len_state = std::min<uint32_t>(len - 2, 3);
    unsigned slot;
    if (d < 4) {
        slot = d;
    } else {
        const unsigned top = 31 - unsigned(std::countl_zero(d));
        // The slot holds the top bit's position and the bit below it. For d = 4999 the top bit is
        // 12 and the next is 0, so the slot is 24, the base 4096 and the rest 903: seven direct
        // bits of 56, then 7 through align_.
        slot = 2 * top + ((d >> (top - 1)) & 1);
    }
    tree(pos_slot_[len_state], 6, slot);
    if (slot < 4) return;
    const unsigned footer_bits = (slot >> 1) - 1;
    const uint32_t base = (2 | (slot & 1)) << footer_bits;
    const uint32_t reduced = d - base;
    if (slot < 14) {
        // The trees of slots 4 to 13 are packed end to end, and the last one ends at entry 113.
        reverse_tree(footer_ + base - slot - 1, footer_bits, reduced);
    } else {
        direct_bits(reduced >> 4, footer_bits - 4);
        reverse_tree(align_, 4, reduced & 15);
    }
}

void Writer::copy(uint32_t dist, uint32_t len) {
    // One byte at a time, so that a length above the distance repeats bytes this same call has
    // appended.
    for (uint32_t i = 0; i < len; ++i) {
        const size_t pos = output_.size();
        output_.push_back(pos >= dist ? output_[pos - dist] : 0);
    }
}

void Writer::match(uint32_t dist, uint32_t len) {
    if (dist == 0) throw std::invalid_argument("match distance 0");
    const unsigned ps = pos_state();
    bit(is_match_[state_][ps], 1);
    bit(is_rep_[state_], 0);
    length(match_length_, len, ps);
    distance(dist - 1, len);
    state_ = state_ < 7 ? 7 : 10;
    reps_[3] = reps_[2];
    reps_[2] = reps_[1];
    reps_[1] = reps_[0];
    reps_[0] = dist;
    copy(dist, len);
}

void Writer::rep(unsigned index, uint32_t len) {
    if (index > 3) throw std::invalid_argument("rep index");
    const unsigned ps = pos_state();
    bit(is_match_[state_][ps], 1);
    bit(is_rep_[state_], 1);
    if (index == 0) {
        bit(is_rep_g0_[state_], 0);
        bit(is_rep0_long_[state_][ps], 1);
    } else {
        bit(is_rep_g0_[state_], 1);
        if (index == 1) {
            bit(is_rep_g1_[state_], 0);
        } else {
            bit(is_rep_g1_[state_], 1);
            bit(is_rep_g2_[state_], index == 2 ? 0 : 1);
        }
        const uint32_t dist = reps_[index];
        // Moves the chosen distance to the front and keeps the order of the others, as the decoder
        // does.
        for (unsigned i = index; i > 0; --i) reps_[i] = reps_[i - 1];
        reps_[0] = dist;
    }
    length(rep_length_, len, ps);
    state_ = state_ < 7 ? 8 : 11;
    copy(reps_[0], len);
}

void Writer::short_rep() {
    const unsigned ps = pos_state();
    bit(is_match_[state_][ps], 1);
    bit(is_rep_[state_], 1);
    bit(is_rep_g0_[state_], 0);
    bit(is_rep0_long_[state_][ps], 0);
    state_ = state_ < 7 ? 9 : 11;
    copy(reps_[0], 1);
}

void Writer::end_marker() {
    const unsigned ps = pos_state();
    bit(is_match_[state_][ps], 1);
    bit(is_rep_[state_], 0);
    length(match_length_, 2, ps);
    // match() can't code this, as its distance would wrap to 0, which it rejects.
    distance(end_marker_distance, 2);
}

std::vector<uint8_t> Writer::finish() {
    // One call releases the cached byte and four more release the 32 bits of low_. With no symbols
    // at all this gives five zero bytes.
    for (int i = 0; i < 5; ++i) shift_low();
    return data_;
}

}  // namespace lzma_test
