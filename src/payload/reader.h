// The decompressing reader: turns the embedded blob ("ZPK", one zstd frame,
// padding, length) into the archive byte stream, in exact amounts. The blob is
// read in place and never copied; decoded bytes pass through one 128 KiB buffer.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t payload_output_capacity = 131072;

// Checks the header, allocates the output buffer and the decoder, and sets the
// unpack-started flag.
void payload_open(const unsigned char* blob, std::uint64_t blob_size);

// Copies exactly n decoded bytes into destination, or ends the run with the
// decode message. The archive always says how many bytes come next, so there
// is neither a partial nor an end-of-stream result.
void payload_read(void* destination, std::size_t n);

// Frees the decoder and the output buffer.
void payload_close();

// For tests: how many times the decoder has been called since payload_open.
std::uint64_t payload_decoder_calls();
