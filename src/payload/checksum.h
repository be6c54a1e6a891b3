// XXH64 with seed 0, the hash whose low 32 bits a zstd frame carries as its
// content checksum: the reader checks frames itself when it wants the hash
// on a thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>

struct content_checksum {
    std::uint64_t lanes[4];
    std::uint64_t total;       // bytes hashed so far
    unsigned char stripe[32];  // the bytes of a stripe not yet taken in
    std::size_t stripe_length;
};

void checksum_reset(content_checksum* sum);
void checksum_update(content_checksum* sum, const unsigned char* bytes, std::size_t length);
std::uint64_t checksum_digest(const content_checksum* sum);
// Whether the digest's low 32 bits are the four bytes a zstd frame stores
// (little-endian) after its content.
bool checksum_matches_stored(const content_checksum* sum, const unsigned char* stored);
