// What the harnesses share: taking fields from fuzz input, building payload
// blobs from a small script, an independent decoder and archive parser to
// predict what the core must do, and the checks that turn a wrong result
// into a crash libFuzzer can see.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_platform.h"
#include "payload/format.h"

namespace fuzz {

// Prints what failed and aborts, so that libFuzzer (or the regression
// driver) reports the input.
[[noreturn]] void fail(const char* what);
inline void check(bool condition, const char* what) {
    if (!condition) fail(what);
}

// --- Taking fields from the input ------------------------------------------

class byte_reader {
public:
    byte_reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return position_ == size_; }
    std::size_t remaining() const { return size_ - position_; }
    // Missing bytes read as zero.
    std::uint8_t u8();
    std::uint16_t u16();
    std::string_view bytes(std::size_t n);  // at most n, fewer at the end
    std::string_view rest() { return bytes(remaining()); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

// Text fields: bytes up to a zero byte (or the end), one unit per byte, and
// 0xFF followed by two bytes (little-endian) for any other unit. This keeps
// ASCII templates and arguments directly editable and dictionary-friendly.
std::u16string take_text(byte_reader& input);
std::string encode_text(std::u16string_view text);  // the inverse, without the terminating zero

std::string utf8_of(std::u16string_view text);  // for messages only

// Lengths (of script pieces, of reads): a u16le, except that 0xFFFF is
// followed by a byte k and means k * 16384 (multiples of 16 KiB up to 4 MiB,
// such as the reader's 128 KiB). Random bytes so mostly give moderate
// lengths, which keeps runs fast, while large ones stay reachable.
std::size_t take_length(byte_reader& input);
// False when n has no such form (the seed maker then splits it).
bool append_length(std::string& out, std::size_t n);

// --- Payload blobs -----------------------------------------------------------
//
// A script describes an archive stream in pieces, each "kind:u8 length"
// followed by, for an even kind, length literal bytes, and for an odd kind one
// byte repeated length times. Repeats make large files cheap to describe; the
// pieces also decide where blocks start in the frames built below.

inline constexpr std::size_t stream_limit = 2u << 20;  // longest expanded stream

struct script_piece {
    bool repeat = false;
    std::string bytes;        // literal
    unsigned char value = 0;  // repeat
    std::size_t count = 0;    // repeat
};

std::vector<script_piece> parse_script(std::string_view script);
std::string expand_script(const std::vector<script_piece>& pieces);
// Append pieces in the script form (for the seed maker); the lengths must
// have a form (append_length).
void append_literal_piece(std::string& script, std::string_view bytes);
void append_repeat_piece(std::string& script, unsigned char value, std::size_t count);

struct frame_options {
    bool compressed = false;           // zstd's own encoder, else raw and RLE blocks only
    std::size_t block_limit = 131072;  // largest raw block
    int level = 1;
    bool checksum = false;      // compressed frames only
    bool content_size = false;  // compressed frames only: then cut into several frames
};
// The option byte layout the blob-building harnesses share: bits 3-5 choose
// the block limit, bit 6 the checksum, bit 7 the content size.
frame_options frame_options_from(std::uint8_t flags, bool compressed);

std::string build_frame(const std::vector<script_piece>& pieces, const frame_options& options);
// "ZPK", the frame, zero padding to a multiple of 8, the 64-bit length.
std::string blob_around(std::string_view frame);

// The blob a harness feeds the launcher: in mode 3 the input's rest is the
// blob as it stands; otherwise it is a script whose frame is built here, and
// *stream gets the archive stream the script spells.
std::string blob_for_mode(std::string_view rest, std::uint8_t flags, int mode, std::string* stream);

// A blob copied into a heap block of exactly its size, so that any read past
// its end is an AddressSanitizer report.
struct exact_block {
    std::unique_ptr<unsigned char[]> data;
    std::size_t size = 0;
};
exact_block exact_copy(std::string_view bytes);
exact_block exact_block_of(std::size_t size);  // uninitialised

// What the reader can hand out for a blob: decoded in the same 128 KiB
// calls the reader makes, up to the first error. limit_hit: decoding
// stopped at limit bytes with more possibly to come.
struct reference_stream {
    bool header_ok = false;
    std::string bytes;
    bool limit_hit = false;
};
reference_stream reference_decode(const unsigned char* blob, std::size_t size, std::size_t limit);

// --- The archive stream, parsed independently of the core ---------------------

inline constexpr std::size_t name_unit_limit = payload_name_capacity - 1;

struct model_record {
    std::u16string name;
    bool has_size = false;
    std::uint64_t size = 0;
    std::string content;  // complete when the record is
};

enum class model_end {
    end_marker,     // the stream ended properly
    truncated,      // the stream ran out inside a record
    name_too_long,  // a name reached 1024 units
    child_stop,     // the child role stops after the first name
};

struct archive_model {
    std::vector<model_record> records;
    model_end end = model_end::end_marker;
};
archive_model parse_archive(std::string_view stream, bool child);

// With MORVEL_FUZZ_TRACE=1 in the environment, prints how a run ended (and
// the core's messages), to see which paths a corpus reaches.
void trace(const char* what, const fake::outcome& result);

// Every message the core writes starts with "Error, " and ends with a line end.
void check_messages();

}  // namespace fuzz
