// FNV-1a, the one hash of short keys in the tree (names too long to carry
// whole, digests that a person compares by eye). Not for anything that must
// resist an adversary. Header-only, so that the platform layer and every
// folder above it share it.
#ifndef VTL_PLATFORM_FNV1A_H
#define VTL_PLATFORM_FNV1A_H

#include <stddef.h>
#include <stdint.h>

namespace vtl {
namespace platform {

// Each value (a byte, or a UTF-16 unit taken whole) is xored in, then the
// hash multiplied by the prime.
template <class Hash, Hash kBasis, Hash kPrime>
struct Fnv1a {
    Hash h = kBasis;
    void Add(Hash value) { h = (h ^ value) * kPrime; }
};
typedef Fnv1a<uint32_t, 2166136261u, 16777619u> Fnv1a32;
typedef Fnv1a<uint64_t, 14695981039346656037ull, 1099511628211ull> Fnv1a64;
// The 64-bit hash from a basis one digit short of the usual one, as the Linux
// layer has always named long mutex and window files (two processes of two
// builds must name one mutex alike) and hashed its registry names (a test's
// pair of colliding names depends on it).
typedef Fnv1a<uint64_t, 1469598103934665603ull, 1099511628211ull> Fnv1a64Names;

inline uint64_t Fnv1a64Bytes(const void* data, size_t size) {
    Fnv1a64 f;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) f.Add(p[i]);
    return f.h;
}

inline uint64_t Fnv1a64NamesBytes(const void* data, size_t size) {
    Fnv1a64Names f;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) f.Add(p[i]);
    return f.h;
}

}  // namespace platform
}  // namespace vtl

#endif  // VTL_PLATFORM_FNV1A_H
