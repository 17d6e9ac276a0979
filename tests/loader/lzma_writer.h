// A test-only LZMA writer that codes a chosen sequence of symbols (literals, matches, repeats,
// the end marker) with the standard LZMA model and range coder. It makes the streams that no
// compressor writes: a match before any output, a distance one byte too far, distances beyond
// the header's dictionary size, an end marker followed by a non-zero code. It also keeps the
// bytes a decoder produces from the symbols, for symbols that are valid.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace lzma_test {

struct Properties {
    unsigned lc = 3, lp = 0, pb = 2;
    uint8_t byte() const { return uint8_t((pb * 5 + lp) * 9 + lc); }
};

// The 13-byte header: properties, dictionary size, 64-bit uncompressed size, little-endian.
std::vector<uint8_t> header(uint8_t properties, uint32_t dictionary_size, uint64_t size);

// Header followed by data.
std::vector<uint8_t> stream(uint8_t properties, uint32_t dictionary_size, uint64_t size,
                            std::span<const uint8_t> data);

class Writer {
public:
    explicit Writer(Properties properties = {});

    void literal(uint8_t byte);
    void literals(std::span<const uint8_t> bytes);
    // A new match: `distance` counts back from the next byte (1 is the byte just produced);
    // `length` from 2 to 273.
    void match(uint32_t distance, uint32_t length);
    // A repeat of rep[index] (0..3) with `length` from 2 to 273.
    void rep(unsigned index, uint32_t length);
    void short_rep();  // one byte at rep0
    void end_marker();

    // The raw LZMA data: the range coder's first byte (zero) up to its flushed last byte.
    std::vector<uint8_t> finish();

    // What a decoder produces from the symbols so far; bytes of a match that reaches before
    // the first byte are zero.
    const std::vector<uint8_t>& output() const { return output_; }

    // The LZMA data bytes that a decoder has taken once it has decoded the symbols so far: the
    // range coder's first five, and one each time the range falls below 2^24, also after the
    // last bit. finish() writes exactly these once no symbol follows.
    size_t data_taken() const { return 5 + normalisations_; }

    // True when the last bit left the range below 2^24: the last byte of data_taken() only puts
    // the range back; no bit of the symbols so far depends on it.
    bool ends_in_normalisation() const { return last_bit_normalised_; }

private:
    using Prob = uint16_t;
    struct LengthModel {
        Prob choice = 1024, choice2 = 1024;
        Prob low[16][8], mid[16][8], high[256];
        LengthModel();
    };

    void bit(Prob& prob, unsigned value);
    void direct_bits(uint32_t value, unsigned count);
    void normalise();
    void shift_low();
    void tree(Prob* probs, unsigned bits, uint32_t value);
    void reverse_tree(Prob* probs, unsigned bits, uint32_t value);
    void length(LengthModel& model, uint32_t length, unsigned pos_state);
    void distance(uint32_t zero_based, uint32_t length);
    void copy(uint32_t distance, uint32_t length);
    unsigned pos_state() const { return unsigned(output_.size()) & ((1u << props_.pb) - 1); }

    Properties props_;
    // Range encoder.
    size_t normalisations_ = 0;
    bool last_bit_normalised_ = false;
    uint64_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFF;
    uint8_t cache_ = 0;
    uint64_t cache_size_ = 1;
    std::vector<uint8_t> data_;
    // Model.
    unsigned state_ = 0;
    uint32_t reps_[4] = {1, 1, 1, 1};
    Prob is_match_[12][16], is_rep_[12], is_rep_g0_[12], is_rep_g1_[12], is_rep_g2_[12];
    Prob is_rep0_long_[12][16];
    Prob pos_slot_[4][64], footer_[114], align_[16];
    LengthModel match_length_, rep_length_;
    std::vector<Prob> literal_;
    std::vector<uint8_t> output_;
};

}  // namespace lzma_test
