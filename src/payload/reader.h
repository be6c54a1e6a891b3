// The decompressing reader: turns the embedded blob ("ZPK", zstd frames,
// padding, length) into the archive byte stream, in exact amounts. The blob is
// read in place and never copied; decoded bytes pass through one 128 KiB buffer.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t payload_output_capacity = 131072;

struct ZSTD_DCtx_s;

// One per process, owned by the run sequence, alive until unpacking ends.
struct payload_reader {
    ZSTD_DCtx_s* decoder = nullptr;
    const unsigned char* input = nullptr;
    std::size_t input_size = 0;
    std::size_t input_position = 0;  // bytes of the frames consumed so far
    unsigned char* output = nullptr;
    std::size_t decoded = 0;  // bytes the last decoder call produced
    std::size_t cursor = 0;   // bytes of them already handed out
    // The last decoder call filled the whole buffer, so it may hold more
    // output although the input is consumed. Kept across reads: a read that
    // starts right after a full buffer was used up must still ask for it.
    bool refill_again = false;
    std::uint64_t decoder_calls = 0;  // for tests
};

// Checks the header, allocates the output buffer and the decoder, and sets the
// unpack-started flag.
void payload_open(payload_reader* reader, const unsigned char* blob, std::uint64_t blob_size);

// Copies exactly n decoded bytes into destination; false when the data cannot
// be decoded (damaged, or over before n bytes). The archive always says how
// many bytes come next, so there is neither a partial nor an end-of-stream
// result.
[[nodiscard]] bool payload_fill(payload_reader* reader, void* destination, std::size_t n);

// payload_fill, ending the run with the decode message on failure.
void payload_read(payload_reader* reader, void* destination, std::size_t n);

[[noreturn]] void report_decode_failure();

// Frees the decoder and the output buffer.
void payload_close(payload_reader* reader);
