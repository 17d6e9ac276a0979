// The C runtime routines that the compiler and the LZMA SDK's decoder may call. Built without
// loop-pattern recognition, so the loops below do not turn into calls of themselves.
#include <cstddef>

extern "C" {

__attribute__((optimize("no-tree-loop-distribute-patterns")))
void* memcpy(void* dst, const void* src, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(src);
    while (n--) *d++ = *s++;
    return dst;
}

__attribute__((optimize("no-tree-loop-distribute-patterns")))
void* memset(void* dst, int value, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    while (n--) *d++ = static_cast<unsigned char>(value);
    return dst;
}

}
