#include "payload/checksum.h"

#include <cstring>

#include "platform/little_endian.h"

namespace {

constexpr std::uint64_t prime1 = 11400714785074694791ull;
constexpr std::uint64_t prime2 = 14029467366897019727ull;
constexpr std::uint64_t prime3 = 1609587929392839161ull;
constexpr std::uint64_t prime4 = 9650029242287828579ull;
constexpr std::uint64_t prime5 = 2870177450012600261ull;

// bits must lie between 1 and 63: with 0 the right shift would be by 64, which is undefined.
std::uint64_t rotate_left(std::uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

std::uint64_t mix(std::uint64_t lane, std::uint64_t input) {
    lane += input * prime2;
    return rotate_left(lane, 31) * prime1;
}

std::uint64_t merge(std::uint64_t hash, std::uint64_t lane) {
    hash ^= mix(0, lane);
    return hash * prime1 + prime4;
}

// Whole stripes of 32 bytes, one 8-byte word per lane.
const unsigned char* take_stripes(std::uint64_t* lanes, const unsigned char* bytes, const unsigned char* end) {
    std::uint64_t a = lanes[0];
    std::uint64_t b = lanes[1];
    std::uint64_t c = lanes[2];
    std::uint64_t d = lanes[3];
    for (; end - bytes >= 32; bytes += 32) {
        a = mix(a, load_le64(bytes));
        b = mix(b, load_le64(bytes + 8));
        c = mix(c, load_le64(bytes + 16));
        d = mix(d, load_le64(bytes + 24));
    }
    lanes[0] = a;
    lanes[1] = b;
    lanes[2] = c;
    lanes[3] = d;
    return bytes;
}

}  // namespace

// stripe needs no clearing, since a stripe_length of 0 marks it empty.
void checksum_reset(content_checksum* sum) {
    sum->lanes[0] = prime1 + prime2;
    sum->lanes[1] = prime2;
    sum->lanes[2] = 0;
    sum->lanes[3] = 0 - prime1;
    sum->total = 0;
    sum->stripe_length = 0;
}

// Between calls stripe_length stays below 32. After 20 bytes, an update of 50 first takes 12 to
// fill the stripe, then one whole stripe straight from the input, and keeps the last 6.
void checksum_update(content_checksum* sum, const unsigned char* bytes, std::size_t length) {
    const unsigned char* end = bytes + length;
    sum->total += length;
    if (sum->stripe_length + length < 32) {
        std::memcpy(sum->stripe + sum->stripe_length, bytes, length);
        sum->stripe_length += length;
        return;
    }
    if (sum->stripe_length > 0) {
        std::size_t missing = 32 - sum->stripe_length;
        std::memcpy(sum->stripe + sum->stripe_length, bytes, missing);
        take_stripes(sum->lanes, sum->stripe, sum->stripe + 32);
        bytes += missing;
        sum->stripe_length = 0;
    }
    bytes = take_stripes(sum->lanes, bytes, end);
    sum->stripe_length = static_cast<std::size_t>(end - bytes);
    std::memcpy(sum->stripe, bytes, sum->stripe_length);
}

std::uint64_t checksum_digest(const content_checksum* sum) {
    std::uint64_t hash = 0;
    if (sum->total >= 32) {
        const std::uint64_t* lanes = sum->lanes;
        hash = rotate_left(lanes[0], 1) + rotate_left(lanes[1], 7) + rotate_left(lanes[2], 12) +
               rotate_left(lanes[3], 18);
        for (int i = 0; i < 4; ++i) hash = merge(hash, lanes[i]);
    } else {
        hash = prime5;  // the seed, 0, plus prime 5
    }
    hash += sum->total;

    const unsigned char* bytes = sum->stripe;
    const unsigned char* end = sum->stripe + sum->stripe_length;
    for (; end - bytes >= 8; bytes += 8) {
        hash ^= mix(0, load_le64(bytes));
        hash = rotate_left(hash, 27) * prime1 + prime4;
    }
    if (end - bytes >= 4) {
        hash ^= static_cast<std::uint64_t>(load_le32(bytes)) * prime1;
        hash = rotate_left(hash, 23) * prime2 + prime3;
        bytes += 4;
    }
    for (; bytes < end; ++bytes) {
        hash ^= *bytes * prime5;
        hash = rotate_left(hash, 11) * prime1;
    }
    hash ^= hash >> 33;
    hash *= prime2;
    hash ^= hash >> 29;
    hash *= prime3;
    hash ^= hash >> 32;
    return hash;
}

bool checksum_matches_stored(const content_checksum* sum, const unsigned char* stored) {
    return static_cast<std::uint32_t>(checksum_digest(sum)) == load_le32(stored);
}
