// 64-bit FNV-1a, the one hash that launcher and packer both compute: over
// the blob's bytes it is the payload id (payload/format.h), over a name's
// folded units the unpack's table of names already handed over. Header only,
// no dependency: tools/pack includes it as it is.
#pragma once

#include <cstdint>

inline constexpr std::uint64_t fnv1a_start = 14695981039346656037ull;

// The hash after one more value (a byte, or a unit), from fnv1a_start.
inline constexpr std::uint64_t fnv1a_step(std::uint64_t hash, std::uint64_t value) {
    return (hash ^ value) * 1099511628211ull;
}
