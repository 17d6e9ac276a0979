// Fuzzes the header step and the unpacking on host memory. The stream, the probability workspace
// and the kernel region are heap buffers of exactly the size the loader may touch, so that the
// address sanitizer stops any read past the input and any write beyond the output bound.
//
// The first input byte picks how the rest is used:
// - even: the rest is the whole stream, header included, run through run_loader;
// - odd: the rest is [parameters][size choice][2 size bytes][LZMA data], behind a header that the
//   target builds with a size the loader accepts, and the result is checked against the SDK's
//   one-call decoder given the same data (with a dictionary size that never limits).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "LzmaDec.h"
#include "boot/layout.h"
#include "loader/loader.h"
#include "platform/host/host_platform.h"

namespace {

constexpr uint32_t stream_address = 0x81800200;
constexpr uint32_t workspace_address = 0x81A00000;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "unpack_fuzz: %s\n", what);
    abort();
}

// The whole kernel room, for the undeclared size: allocated once (a fresh 24 MB heap block per
// run would dominate the run time), still of exactly the size the loader may write.
uint8_t room_output[layout::kernel_room];
uint8_t room_reference[layout::kernel_room];

struct Memory {
    std::unique_ptr<uint8_t[]> stream, workspace, small_output;
    uint8_t* output;
};

uint64_t header_size(const uint8_t* stream) {
    uint64_t size = 0;
    for (int i = 7; i >= 0; --i) size = size << 8 | stream[5 + i];
    return size;
}

// Maps exact-size buffers for `stream`; the output bound follows the header as the loader reads it.
Memory map_memory(const uint8_t* data, size_t size) {
    platform_host::reset();
    auto& r = platform_host::recorder();
    Memory m;
    m.stream.reset(new uint8_t[size]);
    std::memcpy(m.stream.get(), data, size);
    platform_host::map(stream_address, {m.stream.get(), size});
    r.stream_first_byte = stream_address;
    r.stream_end = stream_address + uint32_t(size);

    const uint8_t p = data[0];
    const uint32_t entries = p < 225 ? 1846 + (768u << (p % 9 + (p % 45) / 9)) : 0;
    m.workspace.reset(new uint8_t[entries * 4]);
    platform_host::map(workspace_address, {m.workspace.get(), entries * 4});
    r.workspace = workspace_address;

    const uint64_t declared = header_size(data);
    const uint32_t bound = declared == ~uint64_t(0)        ? layout::kernel_room
                           : declared <= layout::kernel_room ? uint32_t(declared)
                                                             : 0;
    if (declared == ~uint64_t(0)) {
        m.output = room_output;
    } else {
        m.small_output.reset(new uint8_t[bound]);
        m.output = m.small_output.get();
    }
    platform_host::map(layout::load_address, {m.output, bound});
    return m;
}

void whole_stream(const uint8_t* data, size_t size) {
    if (size < 13) return;  // the image builder always writes the whole header
    Memory m = map_memory(data, size);
    auto& r = platform_host::recorder();
    bool entered = false;
    try {
        run_loader(0, 0xFFFFFFFF, 2, 3);
    } catch (const platform_host::KernelEntered&) {
        entered = true;
    } catch (const platform_host::Halted&) {
    }
    if (r.state.stream_cursor != stream_address + 13 || r.state.stream_remaining != size - 13)
        fail("the stream words do not stand behind the header");
    if (entered) {
        if (!r.kernel_entry || r.kernel_entry->entry != layout::load_address ||
            r.kernel_entry->args[1] != 0xFFFFFFFF)
            fail("wrong kernel entry");
        if (r.sent.find("done!") == std::string::npos) fail("entered without done!");
    } else if (r.sent.find("System halted!") == std::string::npos) {
        fail("halted without the halt message");
    }
    platform_host::reset();
}

void* sdk_alloc(void*, size_t size) { return malloc(size); }
void sdk_free(void*, void* address) { free(address); }

void checked_against_the_sdk(const uint8_t* data, size_t size) {
    if (size < 4) return;
    // lc + lp up to 4 keeps the workspace small and the runs fast; the whole-stream mode takes
    // every properties byte.
    const uint8_t lc_lp = data[0] % 15, pb = (data[0] / 15) % 5;
    const uint8_t lc = lc_lp % 5, lp = std::min<uint8_t>(lc_lp / 5, uint8_t(4 - lc));
    const uint8_t properties = uint8_t(lc + 9 * lp + 45 * pb);
    const uint32_t small = uint32_t(data[2]) | uint32_t(data[3]) << 8;
    uint64_t declared;
    switch (data[1] % 4) {
    case 0: declared = ~uint64_t(0); break;
    case 1: declared = 0; break;
    default: declared = small; break;
    }
    std::vector<uint8_t> stream = {properties, 0xFF, 0xFF, 0xFF, 0xFF};
    for (int i = 0; i < 8; ++i) stream.push_back(uint8_t(declared >> (8 * i)));
    stream.insert(stream.end(), data + 4, data + size);

    Memory m = map_memory(stream.data(), stream.size());
    read_stream_header();
    const loader::Unpacking ours = unpack_kernel();
    const uint32_t bound = declared == ~uint64_t(0) ? layout::kernel_room : uint32_t(declared);
    if (ours.produced > bound) fail("produced more than the bound");

    // The SDK alone, on the same data: its dictionary size from the header is all ones, so only
    // its first-byte rule and its end-marker code rule differ from ours.
    const size_t data_length = stream.size() - 13;
    if (data_length < 5 || stream[13] != 0) return;
    std::unique_ptr<uint8_t[]> small_out(declared == ~uint64_t(0) ? nullptr : new uint8_t[bound]);
    uint8_t* out = declared == ~uint64_t(0) ? room_reference : small_out.get();
    SizeT out_length = bound, in_length = data_length;
    ELzmaStatus status;
    ISzAlloc alloc = {sdk_alloc, sdk_free};
    const SRes res = LzmaDecode(out, &out_length, stream.data() + 13, &in_length, stream.data(),
                                5, LZMA_FINISH_ANY, &status, &alloc);
    const bool sdk_success = res == SZ_OK && (declared != ~uint64_t(0) ||
                                              status == LZMA_STATUS_FINISHED_WITH_MARK);
    const bool our_success = ours.result == loader::UnpackResult::success;
    if (sdk_success && !our_success) fail("the SDK succeeds where the loader fails");
    // Where the loader succeeds and the SDK does not, the SDK has either met an end marker with a
    // non-zero code behind it, or stopped at the room where the loader went on to the marker.
    const bool sdk_stopped_at_room = res == SZ_OK && out_length == bound;
    if (our_success && !sdk_success && res != SZ_ERROR_DATA && !sdk_stopped_at_room)
        fail("the loader succeeds where the SDK runs out of input");
    if (our_success && out_length != ours.produced) fail("output lengths differ");
    if (our_success && std::memcmp(out, m.output, ours.produced) != 0)
        fail("output bytes differ");
    platform_host::reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    try {
        if (data[0] & 1)
            checked_against_the_sdk(data + 1, size - 1);
        else
            whole_stream(data + 1, size - 1);
    } catch (const platform_host::UnmappedAccess& e) {
        fprintf(stderr, "unpack_fuzz: access outside the mapped memory at %08x, %u bytes\n",
                e.address, e.length);
        abort();
    }
    platform_host::reset();
    return 0;
}
