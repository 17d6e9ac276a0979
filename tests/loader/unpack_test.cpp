// The unpacking and the main routine on the host platform layer, over host buffers of exactly
// the sizes the loader may touch: every stream case's console text, kernel bytes, cache
// operations and hand-off; the premises of the cases (xz refuses the corrupted ones, the cut ones
// leave the kernel's first bytes, the exact-size stream with an end marker carries both, the
// SDK's own one-call decoder refuses the three that our rules accept, and xz writes the one match
// that the SDK's look-ahead does not); and the kernel's room filled to its last byte.
#include <gtest/gtest.h>

#include <cstdlib>

#include "LzmaDec.h"
#include "host_boot.h"
#include "loader/loader.h"
#include "lzma_writer.h"
#include "stream_cases.h"

namespace {

using loader_test::Outcome;
using loader_test::StreamCase;

constexpr std::array<uint32_t, 4> args = {0, 0xFFFFFFFF, 0x80FFFF80, 0x12345678};
constexpr uint32_t guard = 64;

const std::vector<StreamCase>& cases() {
    static const std::vector<StreamCase> all = loader_test::small_cases();
    return all;
}

const StreamCase& find_case(const std::string& name) {
    for (const auto& c : cases())
        if (c.name == name) return c;
    throw std::out_of_range(name);
}

// How far the unpacking may write: the declared size, or the room for the undeclared one.
uint32_t output_bound(const std::vector<uint8_t>& stream) {
    uint64_t size = 0;
    for (int i = 7; i >= 0; --i) size = size << 8 | stream.at(5 + i);
    if (size == ~uint64_t(0)) return loader_test::kernel_room;
    return size > loader_test::kernel_room ? 0 : uint32_t(size);
}

std::vector<platform_host::CacheOp> expected_cache_ops(uint32_t length) {
    std::vector<platform_host::CacheOp> ops;
    for (uint32_t line : loader_test::cache_lines(loader_test::load_address, length)) {
        ops.push_back({0x15, line});
        ops.push_back({0x10, line});
    }
    return ops;
}

void expect_boot_as_the_case_says(const StreamCase& c) {
    const uint32_t region = output_bound(c.stream) + guard;
    const auto boot = loader_test::boot_on_host(c.stream, args, region);
    EXPECT_EQ(boot.console, loader_test::expected_console(c.outcome));

    // The bytes produced, and nothing written behind them.
    EXPECT_TRUE(std::equal(c.kernel.begin(), c.kernel.end(), boot.kernel_region.begin()))
        << "the bytes produced differ";
    for (size_t i = c.kernel.size(); i < boot.kernel_region.size(); ++i)
        if (boot.kernel_region[i] != loader_test::untouched) {
            ADD_FAILURE() << "kernel region written at offset " << i;
            break;
        }

    if (c.outcome == Outcome::boot) {
        ASSERT_EQ(boot.end, loader_test::HostBoot::End::kernel_entry);
        EXPECT_EQ(boot.cache_ops, expected_cache_ops(c.cache_length));
        ASSERT_TRUE(boot.entry);
        EXPECT_EQ(boot.entry->entry, loader_test::load_address);
        EXPECT_EQ(boot.entry->args, args);
    } else {
        EXPECT_EQ(boot.end, loader_test::HostBoot::End::halt);
        EXPECT_TRUE(boot.cache_ops.empty());
        EXPECT_FALSE(boot.entry);
    }

    EXPECT_EQ(boot.state.kernel_load_address, loader_test::load_address);
    EXPECT_EQ(boot.state.stream_cursor, loader_test::host_stream_address + 13);
    EXPECT_EQ(boot.state.stream_remaining, c.stream.size() - 13);
    const bool unpacked = c.outcome == Outcome::boot || c.outcome == Outcome::data_error;
    EXPECT_EQ(boot.state.prob_workspace, unpacked ? loader_test::host_workspace_address : 0u);
}

TEST(MainRoutine, EveryStreamCaseOnHostMemory) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        expect_boot_as_the_case_says(c);
    }
}

TEST(MainRoutine, ArgumentWordsReachTheKernelUnchanged) {
    const auto& c = find_case("lzma_alone_exact_size");
    for (const auto& words : {std::array<uint32_t, 4>{0, 0, 0, 0},
                              std::array<uint32_t, 4>{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
                              std::array<uint32_t, 4>{2, 0x80FFFF00, 0x80FFFF80, 0}}) {
        const auto boot = loader_test::boot_on_host(c.stream, words, output_bound(c.stream));
        ASSERT_TRUE(boot.entry);
        EXPECT_EQ(boot.entry->args, words);
    }
}

// The corrupted cases are corrupt for an independent decoder too.
TEST(StreamCases, XzRefusesTheCorruptedStreams) {
    for (const char* name : {"truncated_to_half", "truncated_by_its_last_byte", "garbage_in_the_middle",
                             "larger_size_no_end_marker", "undeclared_size_no_end_marker",
                             "exact_size_end_marker_cut_off_and_one_byte_more", "match_as_first_symbol",
                             "short_rep_as_first_symbol", "rep_as_first_symbol",
                             "distance_one_past_bytes_produced", "cut_behind_a_match",
                             "cut_before_the_last_byte_of_a_match",
                             "size_reached_by_a_match_without_its_last_byte"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(loader_test::host_decoder_fails(find_case(name).stream));
    }
}

// The exact-size stream with an end marker is what its name says: it declares the kernel's size,
// and it carries the marker, since xz unpacks it with the size set to all ones, which needs the
// marker. The cut-off one lacks only the marker.
TEST(StreamCases, TheExactSizeStreamWithAnEndMarkerCarriesBoth) {
    const auto& kernel = find_case("lzma_alone_exact_size").kernel;
    const auto& marked = find_case("exact_size_then_end_marker").stream;
    EXPECT_EQ(output_bound(marked), kernel.size());
    EXPECT_EQ(loader_test::host_decoder_output(loader_test::with_size(marked, ~uint64_t(0))), kernel);
    const auto& cut = find_case("exact_size_end_marker_cut_off").stream;
    EXPECT_TRUE(std::equal(cut.begin(), cut.end(), marked.begin()));
    EXPECT_TRUE(loader_test::host_decoder_fails(loader_test::with_size(cut, ~uint64_t(0))));
}

// A stream that runs out leaves the kernel's first bytes: what the case table expects of the cut
// compressor streams (what xz produces of them) is a part of the kernel from its first byte, all
// of it where only an end marker is missing.
TEST(StreamCases, CutStreamsLeaveTheKernelsFirstBytes) {
    const auto& kernel = find_case("lzma_alone_exact_size").kernel;
    const struct {
        const char* name;
        bool whole_kernel;
    } cut[] = {
        {"truncated_to_half", false},
        {"truncated_by_its_last_byte", false},
        {"exact_size_end_marker_cut_off_and_one_byte_more", false},
        {"larger_size_no_end_marker", true},
        {"undeclared_size_no_end_marker", true},
    };
    for (const auto& c : cut) {
        SCOPED_TRACE(c.name);
        const auto& produced = find_case(c.name).kernel;
        ASSERT_FALSE(produced.empty());
        if (c.whole_kernel) {
            EXPECT_EQ(produced, kernel);
        } else {
            ASSERT_LT(produced.size(), kernel.size());
            EXPECT_TRUE(std::equal(produced.begin(), produced.end(), kernel.begin()));
        }
    }
}

// Where the input ends right after a match's last bit, before the byte that puts the range back,
// xz writes the match and the loader does not: the SDK's decoder takes that byte as part of the
// symbol. Both then report the error.
TEST(StreamCases, XzWritesTheMatchWhoseLastByteIsMissingAndTheLoaderDoesNot) {
    const auto& whole = find_case("size_reached_by_a_match_with_its_last_byte").kernel;
    for (const char* name : {"cut_before_the_last_byte_of_a_match",
                             "size_reached_by_a_match_without_its_last_byte"}) {
        SCOPED_TRACE(name);
        const auto& c = find_case(name);
        EXPECT_EQ(loader_test::host_decoder_output(c.stream), whole);
        EXPECT_EQ(whole.size() - c.kernel.size(), 273u);
        EXPECT_TRUE(std::equal(c.kernel.begin(), c.kernel.end(), whole.begin()));
    }
}

void* sdk_alloc(void*, size_t size) { return std::malloc(size); }
void sdk_free(void*, void* address) { std::free(address); }

// The SDK's own one-call decoder, with the header as it stands.
SRes sdk_decode(const std::vector<uint8_t>& stream, size_t output_size, size_t* produced) {
    ISzAlloc alloc = {sdk_alloc, sdk_free};
    std::vector<uint8_t> out(output_size + 1);
    SizeT out_length = output_size, in_length = stream.size() - 13;
    ELzmaStatus status;
    SRes res = LzmaDecode(out.data(), &out_length, stream.data() + 13, &in_length, stream.data(), 5,
                          LZMA_FINISH_ANY, &status, &alloc);
    *produced = out_length;
    return res;
}

// Each of these boots under our rules, while the library alone calls it a data error.
TEST(StreamCases, TheSdkAloneRefusesWhatOurRulesAccept) {
    for (const char* name : {"nonzero_first_data_byte", "distance_beyond_dictionary_size",
                             "end_marker_nonzero_code"}) {
        SCOPED_TRACE(name);
        const auto& c = find_case(name);
        ASSERT_EQ(c.outcome, Outcome::boot);
        // Room beyond the kernel, so that an end marker behind it is read.
        size_t produced = 0;
        EXPECT_EQ(sdk_decode(c.stream, c.kernel.size() + 1000, &produced), SZ_ERROR_DATA);
    }
    // With the first byte put back, the only fault is gone.
    auto fixed = find_case("nonzero_first_data_byte").stream;
    fixed[13] = 0;
    size_t produced = 0;
    EXPECT_EQ(sdk_decode(fixed, 5000, &produced), SZ_OK);
    EXPECT_EQ(produced, 5000u);
}

// A writer stream that fills the kernel's room with zero bytes, then `extra` more, then (when
// asked) the end marker.
std::vector<uint8_t> room_filler(uint64_t size, uint32_t extra, bool marker) {
    const lzma_test::Properties p{3, 0, 2};
    lzma_test::Writer w(p);
    w.literal(0);
    uint32_t left = loader_test::kernel_room - 1 + extra;
    w.match(1, 273);
    left -= 273;
    while (left >= 273) {
        w.rep(0, 273);
        left -= 273;
    }
    if (left >= 2) w.rep(0, left);
    if (left == 1) w.short_rep();
    if (marker) w.end_marker();
    return lzma_test::stream(p.byte(), 1u << 23, size, w.finish());
}

TEST(KernelRoom, UndeclaredSizeWithItsEndMarkerAfterTheLastByteOfTheRoom) {
    const auto boot = loader_test::boot_on_host(room_filler(~uint64_t(0), 0, true), args,
                                                loader_test::kernel_room);
    ASSERT_EQ(boot.end, loader_test::HostBoot::End::kernel_entry) << boot.console;
    EXPECT_EQ(std::count(boot.kernel_region.begin(), boot.kernel_region.end(), 0), loader_test::kernel_room);
    EXPECT_EQ(boot.cache_ops.size(), 2u * loader_test::kernel_room / 32);
    EXPECT_EQ(boot.cache_ops.back().address, 0x81800000u - 32);
}

TEST(KernelRoom, UndeclaredSizeRunningPastTheRoomIsADataError) {
    for (bool marker : {true, false}) {
        const auto boot = loader_test::boot_on_host(room_filler(~uint64_t(0), 1, marker), args,
                                                    loader_test::kernel_room);
        EXPECT_EQ(boot.console, loader_test::expected_console(Outcome::data_error));
    }
}

TEST(KernelRoom, DeclaredSizeOfTheWholeRoom) {
    const auto boot = loader_test::boot_on_host(room_filler(loader_test::kernel_room, 0, false), args,
                                                loader_test::kernel_room);
    ASSERT_EQ(boot.end, loader_test::HostBoot::End::kernel_entry) << boot.console;
    EXPECT_EQ(boot.cache_ops.size(), 2u * loader_test::kernel_room / 32);
}

// The unpacking's own effects on LoaderState and the workspace.
TEST(Unpacking, FillsTheWorkspaceFirstAndLeavesTheStreamWords) {
    for (uint8_t properties : {uint8_t(0), uint8_t(0x6D), uint8_t(224)}) {
        platform_host::reset();
        auto& r = platform_host::recorder();
        std::vector<uint8_t> data = {0, 0, 0, 0};  // one byte short of starting the range decoder
        std::vector<uint32_t> workspace(loader_test::workspace_entries(properties), 0xDEADBEEF);
        std::vector<uint8_t> out(16, loader_test::untouched);
        platform_host::map(0x81801000, data);
        platform_host::map(0x81A00000, {reinterpret_cast<uint8_t*>(workspace.data()), workspace.size() * 4});
        platform_host::map(loader_test::load_address, out);
        r.workspace = 0x81A00000;
        r.state.stream_cursor = 0x81801000;
        r.state.stream_remaining = 4;
        r.state.lc = properties % 9;
        r.state.lp = (properties % 45) / 9;
        r.state.pb = properties / 45;
        r.state.kernel_size = 16;

        const auto result = unpack_kernel();
        EXPECT_EQ(result.result, loader::UnpackResult::data_error);
        EXPECT_EQ(r.state.prob_workspace, 0x81A00000u);
        EXPECT_EQ(r.state.stream_cursor, 0x81801000u);
        EXPECT_EQ(r.state.stream_remaining, 4u);
        EXPECT_EQ(std::count(workspace.begin(), workspace.end(), 1024u), long(workspace.size()));
        EXPECT_EQ(std::count(out.begin(), out.end(), loader_test::untouched), 16);
        EXPECT_TRUE(r.sent.empty());
        platform_host::reset();
    }
}

}  // namespace
