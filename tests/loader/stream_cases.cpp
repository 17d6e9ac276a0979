#include "stream_cases.h"

#include <stdexcept>

#include "host/bytes.h"
#include "host/process.h"
#include "lzma_writer.h"

namespace loader_test {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t all_ones = ~uint64_t(0);

std::vector<uint8_t> run_compressor(std::span<const uint8_t> data, std::vector<std::string> argv,
                                    const std::string& output_name) {
    // Each run gets its own directory, and the file names in argv are relative to it.
    host::TempDir dir("kestova-stream");
    host::write_file_atomic(dir.path() / "kernel", data);
    host::run_checked(argv, dir.path());
    return host::read_file(dir.path() / output_name);
}

// A fact about the compressors or the writer that a case is built on.
void premise(bool holds, const char* what) {
    if (!holds) throw std::logic_error(std::string("stream case premise does not hold: ") + what);
}

std::vector<uint8_t> prefix(const std::vector<uint8_t>& bytes, size_t length) {
    // A length beyond the end gives all the bytes instead of reading past them.
    return {bytes.begin(), bytes.begin() + std::min(length, bytes.size())};
}

std::vector<uint8_t> with_byte(std::vector<uint8_t> stream, size_t offset, uint8_t value) {
    stream.at(offset) = value;
    return stream;
}

StreamCase boot(std::string name, std::vector<uint8_t> stream, std::vector<uint8_t> kernel,
                uint32_t cache_length) {
    return {std::move(name), std::move(stream), Outcome::boot, std::move(kernel), cache_length};
}

// `produced`: the bytes written before the error.
StreamCase data_error(std::string name, std::vector<uint8_t> stream, std::vector<uint8_t> produced) {
    return {std::move(name), std::move(stream), Outcome::data_error, std::move(produced), 0};
}

// A compressor's stream that its data damages: the bytes produced before the error are those
// that xz produces before it stops.
StreamCase damaged(std::string name, std::vector<uint8_t> stream) {
    auto produced = host_decoder_output(stream);
    return data_error(std::move(name), std::move(stream), std::move(produced));
}

StreamCase refused(std::string name, std::vector<uint8_t> stream, Outcome outcome) {
    return {std::move(name), std::move(stream), outcome, {}, 0};
}

// A stream of the writer's symbols behind a header.
std::vector<uint8_t> written(lzma_test::Writer& writer, lzma_test::Properties props,
                             uint64_t size, uint32_t dictionary_size = 1u << 23) {
    // finish() changes the writer, so each writer passes through here once. Its output() stays
    // valid afterwards.
    auto data = writer.finish();
    return lzma_test::stream(props.byte(), dictionary_size, size, data);
}

std::vector<uint8_t> varied_bytes(size_t length, uint32_t seed) {
    std::vector<uint8_t> bytes(length);
    for (auto& b : bytes) {
        seed = seed * 1103515245u + 12345u;
        // Takes bits 23 to 30, since the low bits of such a generator repeat after short periods.
        b = uint8_t(seed >> 23);
    }
    return bytes;
}

}  // namespace

std::vector<uint8_t> sample_kernel(size_t length) {
    // 1,024 zero bytes (no-ops), then j 0x80061000 and its delay-slot nop.
    std::vector<uint8_t> out(1024 + 8, 0);
    out[1024] = 0x08, out[1025] = 0x01, out[1026] = 0x84;
    static const char text[] =
        "Linux version 5.4 (builder@kestova) #1 SMP mips 74Kc; initrd_start initrd_size fdt_start ";
    uint32_t seed = 0x2545F491;
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed;
    };
    while (out.size() < length) {
        const uint32_t pick = next() % 16;
        if (pick < 9) {
            // An instruction word: common opcodes with varying registers and immediates.
            static const uint32_t opcodes[] = {0x27bd0000, 0x8fbf0000, 0xafbf0000, 0x3c020000,
                                               0x24420000, 0x0c000000, 0x00000000, 0x10400000,
                                               0x8c820000, 0xac620000, 0x03e00008, 0x00431021};
            uint32_t word = opcodes[next() % 12];
            if (word != 0 && word != 0x03e00008) word |= next() & 0xFFFF;
            uint8_t be[4];
            host::put_be32(be, word);
            out.insert(out.end(), be, be + 4);
        } else if (pick < 12 && out.size() > 64) {
            // A repeat of earlier bytes, near or far.
            const size_t distance = 1 + next() % std::min<size_t>(out.size() - 1, pick == 11 ? 40000 : 300);
            const size_t len = 2 + next() % 40;
            const size_t from = out.size() - distance;
            for (size_t i = 0; i < len; ++i) out.push_back(out[from + i]);
        } else if (pick < 14) {
            const size_t at = next() % (sizeof text - 1);
            const size_t len = 1 + next() % 24;
            for (size_t i = 0; i < len; ++i) out.push_back(uint8_t(text[(at + i) % (sizeof text - 1)]));
        } else {
            out.push_back(uint8_t(next()));
        }
    }
    out.resize(length);
    return out;
}

std::vector<uint8_t> lzma_alone(std::span<const uint8_t> data, const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"lzma_alone", "e", "kernel", "kernel.lzma"};
    argv.insert(argv.end(), options.begin(), options.end());
    return run_compressor(data, argv, "kernel.lzma");
}

std::vector<uint8_t> xz_lzma(std::span<const uint8_t> data, const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"xz", "--format=lzma", "--keep", "--force"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("kernel");
    return run_compressor(data, argv, "kernel.lzma");
}

bool host_decoder_fails(std::span<const uint8_t> stream) {
    host::TempDir dir("kestova-check");
    host::write_file_atomic(dir.path() / "stream.lzma", stream);
    // run_process is used for its exit code, since a non-zero one is an answer here and not a
    // failure of the test.
    return host::run_process({"xz", "--format=lzma", "--test", "stream.lzma"}, dir.path()).exit_code != 0;
}

std::vector<uint8_t> host_decoder_output(std::span<const uint8_t> stream) {
    host::TempDir dir("kestova-check");
    host::write_file_atomic(dir.path() / "stream.lzma", stream);
    const auto run = host::run_process({"xz", "--format=lzma", "--decompress", "--stdout", "stream.lzma"},
                                       dir.path());
    return {run.out.begin(), run.out.end()};
}

std::vector<uint8_t> with_size(std::vector<uint8_t> stream, uint64_t size) {
    // The size follows one properties byte and four of dictionary size, hence offset 5. A size of
    // 5000 is stored as 0x88, 0x13 and six zeros; at() throws on a stream shorter than the header.
    for (int i = 0; i < 8; ++i) stream.at(5 + i) = uint8_t(size >> (8 * i));
    return stream;
}

std::vector<StreamCase> small_cases() {
    const auto kernel = sample_kernel(5000);
    const uint32_t n = uint32_t(kernel.size());
    const std::vector<std::string> as_built = {"-lc1", "-lp2", "-pb2"};
    auto with_marker_options = as_built;
    with_marker_options.push_back("-eos");

    const auto plain = lzma_alone(kernel, as_built);               // exact size, no end marker
    const auto marked = lzma_alone(kernel, with_marker_options);   // all ones and end marker
    const auto undeclared = xz_lzma(kernel, {"--lzma1=preset=6,lc=1,lp=2,pb=2"});  // all ones + marker

    std::vector<StreamCase> cases;

    // Streams as the compressors write them.
    cases.push_back(boot("lzma_alone_exact_size", plain, kernel, n));
    cases.push_back(boot("lzma_alone_undeclared_size_end_marker", marked, kernel, n));
    cases.push_back(boot("xz_undeclared_size_end_marker", undeclared, kernel, n));
    cases.push_back(boot("lzma_alone_lc3_lp0_pb2", lzma_alone(kernel, {}), kernel, n));
    cases.push_back(boot("lzma_alone_lc8_lp4_pb4", lzma_alone(kernel, {"-lc8", "-lp4", "-pb4"}), kernel, n));
    cases.back().ram_mib = 64;  // a workspace of 12,590,296 bytes

    // Declared sizes below what the data encodes: exactly that many bytes, lines over them.
    for (uint32_t size : {0u, 1u, 32u, 33u, 512u, 860u, 4321u})
        cases.push_back(boot("declared_size_" + std::to_string(size), with_size(plain, size),
                             prefix(kernel, size), size));

    // Declared sizes above it: the end marker stops early and the lines still cover the size;
    // without a marker the data runs out.
    cases.push_back(boot("larger_size_end_marker", with_size(marked, n + 1000), kernel, n + 1000));
    cases.push_back(boot("room_size_end_marker", with_size(marked, kernel_room), kernel, kernel_room));
    cases.push_back(damaged("larger_size_no_end_marker", with_size(plain, n + 1)));
    cases.push_back(damaged("undeclared_size_no_end_marker", with_size(plain, all_ones)));

    // The exact size with an end marker behind it: decoding stops at the size, and the marker is
    // never read. Its bytes are those behind the stream without a marker, which the same
    // encoder makes of the same kernel; one byte less is a byte that the kernel needs.
    {
        const auto exact = with_size(marked, n);
        premise(exact.size() > plain.size(), "the end marker adds bytes");
        cases.push_back(boot("exact_size_then_end_marker", exact, kernel, n));
        cases.push_back(boot("exact_size_end_marker_cut_off", prefix(exact, plain.size()), kernel, n));
        auto overwritten = exact;
        std::fill(overwritten.begin() + plain.size(), overwritten.end(), 0xFF);
        cases.push_back(boot("exact_size_end_marker_overwritten", overwritten, kernel, n));
        cases.push_back(damaged("exact_size_end_marker_cut_off_and_one_byte_more",
                                prefix(exact, plain.size() - 1)));
    }

    // The first data byte carries nothing.
    cases.push_back(boot("nonzero_first_data_byte", with_byte(plain, 13, 0xA5), kernel, n));

    // Headers refused before "Decompressing kernel... ".
    cases.push_back(refused("properties_225", with_byte(plain, 0, 225), Outcome::bad_properties));
    cases.push_back(refused("properties_255", with_byte(plain, 0, 255), Outcome::bad_properties));
    cases.push_back(refused("properties_225_and_size_too_large",
                            with_size(with_byte(plain, 0, 225), kernel_room + 1), Outcome::bad_properties));
    cases.push_back(refused("size_above_room", with_size(marked, kernel_room + 1), Outcome::too_large));
    cases.push_back(refused("size_high_half_1", with_size(marked, (uint64_t(1) << 32) + n), Outcome::too_large));
    cases.push_back(refused("size_low_ones_high_0", with_size(marked, 0xFFFFFFFFu), Outcome::too_large));
    cases.push_back(refused("size_high_ones_low_5000", with_size(marked, 0xFFFFFFFF00000000u + n),
                            Outcome::too_large));

    // Corrupted data that xz refuses too (checked by the tests).
    cases.push_back(damaged("truncated_to_half", prefix(plain, plain.size() / 2)));
    cases.push_back(damaged("truncated_by_its_last_byte", prefix(plain, plain.size() - 1)));
    {
        auto garbage = plain;
        for (size_t i = garbage.size() / 2; i < garbage.size() / 2 + 16; ++i) garbage[i] = 0xFF;
        cases.push_back(damaged("garbage_in_the_middle", garbage));
    }

    // Crafted symbol streams.
    const lzma_test::Properties p3{3, 0, 2};
    {
        lzma_test::Writer w(p3);
        w.match(1, 2);
        cases.push_back(data_error("match_as_first_symbol", written(w, p3, 10), {}));
    }
    {
        lzma_test::Writer w(p3);
        w.short_rep();
        cases.push_back(data_error("short_rep_as_first_symbol", written(w, p3, 10), {}));
    }
    {
        lzma_test::Writer w(p3);
        w.rep(0, 3);
        cases.push_back(data_error("rep_as_first_symbol", written(w, p3, 10), {}));
    }
    {
        lzma_test::Writer w(p3);
        w.literals(varied_bytes(8, 1));
        w.match(8, 8);  // back to the very first byte
        const auto out = w.output();
        cases.push_back(boot("distance_equal_to_bytes_produced", written(w, p3, out.size()), out,
                             uint32_t(out.size())));
    }
    {
        lzma_test::Writer w(p3);
        w.literals(varied_bytes(8, 1));
        const auto before = w.output();
        w.match(9, 4);
        cases.push_back(data_error("distance_one_past_bytes_produced", written(w, p3, 12), before));
    }
    {
        // The header says 4 KiB; the match reaches 5,000 bytes back.
        lzma_test::Writer w(p3);
        w.literals(varied_bytes(6000, 2));
        w.match(5000, 273);
        w.rep(0, 100);
        const auto out = w.output();
        cases.push_back(boot("distance_beyond_dictionary_size", written(w, p3, out.size(), 4096), out,
                             uint32_t(out.size())));
    }
    {
        // Every kind of symbol: matched literals, the four repeats, short repeats, long lengths.
        lzma_test::Writer w(p3);
        w.literals(varied_bytes(40, 3));
        w.match(7, 3);
        w.literal(0x42);
        w.match(13, 4);
        w.rep(1, 5);
        w.match(30, 18);
        w.rep(2, 2);
        w.rep(3, 6);
        w.short_rep();
        w.literal(0x99);
        w.rep(0, 273);
        w.match(1, 200);
        w.literals(varied_bytes(5, 4));
        const auto out = w.output();
        cases.push_back(boot("every_kind_of_symbol", written(w, p3, out.size()), out, uint32_t(out.size())));
    }
    {
        lzma_test::Writer w(p3);
        w.literals(varied_bytes(10, 5));
        w.match(10, 20);
        const auto out = w.output();
        cases.push_back(boot("declared_size_cuts_a_match", written(w, p3, 15), prefix(out, 15), 15));
    }
    {
        // A match whose last bit leaves the range below 2^24: the last byte it takes only puts
        // the range back. Then literals that need more data.
        lzma_test::Writer w(p3);
        w.literals(varied_bytes(300, 7));
        std::vector<uint8_t> before;
        for (uint32_t distance = 1;; distance += 7) {
            before = w.output();
            w.match(distance, 273);
            if (w.ends_in_normalisation()) break;
        }
        const auto through = w.output();
        const size_t taken = w.data_taken();
        auto ending_there = w;
        w.literal(0x5A);
        const size_t literal_bits_take = w.data_taken() - (w.ends_in_normalisation() ? 1 : 0);
        premise(literal_bits_take > taken, "the literal behind the match needs more data");
        w.literals(varied_bytes(20, 8));
        const auto size = uint32_t(w.output().size());
        const auto data = w.finish();

        // Cut behind the match: the bytes up to it are produced. Cut one byte earlier, where
        // all of the match's bits are there and only the byte that puts the range back is
        // missing: the SDK's decoder takes that byte as part of the match and so does not
        // write the match either.
        cases.push_back(data_error("cut_behind_a_match", lzma_test::stream(p3.byte(), 1u << 23, size,
                                                                           prefix(data, taken)), through));
        cases.push_back(data_error("cut_before_the_last_byte_of_a_match",
                                   lzma_test::stream(p3.byte(), 1u << 23, size, prefix(data, taken - 1)),
                                   before));

        // The same match as the last symbol up to the size. Without its last byte the decoder
        // stops due to take a byte that is not there: a data error, again without the match.
        const auto whole = ending_there.finish();
        premise(whole.size() == taken, "the writer's data is what a decoder takes");
        const auto at_size = lzma_test::stream(p3.byte(), 1u << 23, through.size(), whole);
        cases.push_back(boot("size_reached_by_a_match_with_its_last_byte", at_size, through,
                             uint32_t(through.size())));
        cases.push_back(data_error("size_reached_by_a_match_without_its_last_byte",
                                   prefix(at_size, at_size.size() - 1), before));
    }
    {
        lzma_test::Writer w(p3);
        w.end_marker();
        cases.push_back(boot("end_marker_as_first_symbol", written(w, p3, 100), {}, 100));
    }
    {
        lzma_test::Writer w(p3);
        w.end_marker();
        cases.push_back(boot("end_marker_as_first_symbol_undeclared", written(w, p3, all_ones), {}, 0));
    }
    {
        // The last byte belongs to the code after the marker: one more makes the code non-zero.
        lzma_test::Writer w(p3);
        w.literals(varied_bytes(300, 6));
        w.end_marker();
        auto s = written(w, p3, all_ones);
        s.back() = uint8_t(s.back() + 1);
        cases.push_back(boot("end_marker_nonzero_code", s, w.output(), uint32_t(w.output().size())));
    }
    {
        const std::vector<uint8_t> four = {0, 0, 0, 0};
        const std::vector<uint8_t> five = {0, 0, 0, 0, 0};
        cases.push_back(data_error("four_data_bytes_size_0", lzma_test::stream(0x5D, 1u << 23, 0, four), {}));
        cases.push_back(boot("five_data_bytes_size_0", lzma_test::stream(0x5D, 1u << 23, 0, five), {}, 0));
        cases.push_back(data_error("no_data_size_0", lzma_test::stream(0x5D, 1u << 23, 0, {}), {}));
    }
    return cases;
}

std::string expected_console(Outcome outcome) {
    auto line = [](std::string text) {
        std::string out;
        for (char c : text) {
            out += c;
            if (c == '\n') out += '\r';
        }
        return out;
    };
    std::string console = line("\n\nKestova kernel loader for AR7XXX/AR9XXX\n") +
                          line("Unpacks the LZMA kernel to 0x80060000 and starts it\n");
    // The banner comes before any check of the header and is common to all outcomes; the
    // decompressing line appears only once the header has been accepted.
    switch (outcome) {
    case Outcome::boot:
        return console + line("Decompressing kernel... done!\nStarting kernel at 80060000...\n\n");
    case Outcome::data_error:
        return console + line("Decompressing kernel... failed, data error!\n\nSystem halted!\n");
    case Outcome::bad_properties:
        return console + line("Incorrect LZMA stream properties!\n\nSystem halted!\n");
    case Outcome::too_large:
        return console + line("Kernel size exceeds the room below the loader!\n\nSystem halted!\n");
    }
    return console;
}

std::vector<uint32_t> cache_lines(uint32_t address, uint32_t length) {
    std::vector<uint32_t> lines;
    // Without this, length - 1 below would step back to the byte before the address and could
    // report a line.
    if (length == 0) return lines;
    // Counts in 64 bits so that a range ending at the top of the address space neither wraps nor
    // loops for ever. For address 0x80060010 and length 17 the last byte is 0x80060020, which
    // gives two lines.
    for (uint64_t line = address & ~31u; line <= ((uint64_t(address) + length - 1) & ~uint64_t(31)); line += 32)
        lines.push_back(uint32_t(line));
    return lines;
}

}  // namespace loader_test
