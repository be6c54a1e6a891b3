// The decompressing reader: turns the embedded blob ("ZPK", zstd frames,
// padding, length) into the archive byte stream, in exact amounts. The blob is
// read in place and never copied; decoded bytes pass through 128 KiB buffers.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t payload_output_capacity = 131072;

// A blob cut into independent frames that record their sizes may be decoded
// frame by frame on several threads, each frame whole into a buffer of its
// own, at most this many decoded bytes in flight: as much as the one frame of
// a blob that is not cut needs for its window.
inline constexpr std::size_t payload_frames_budget = std::size_t{1} << 27;
inline constexpr std::size_t payload_max_frame_slots = 16;
inline constexpr std::size_t payload_max_frame_decoders = 8;
// Decoding in sequence, with payload_lend_output_in_place: each decoder call
// writes into one of this many buffers of payload_output_capacity, which are
// lent as frames are. Enough that one is always free while the writers hold
// no more than 32 pieces.
inline constexpr std::size_t payload_output_buffer_count = 34;

struct ZSTD_DCtx_s;
struct frame_decoding;  // payload/frame_decoding.h
struct output_buffers;  // payload/output_buffers.h

// One per process, owned by the run sequence, alive until unpacking ends.
struct payload_reader {
    ZSTD_DCtx_s* decoder = nullptr;
    const unsigned char* input = nullptr;
    std::size_t input_size = 0;
    std::size_t input_position = 0;  // bytes of the frames consumed so far
    unsigned char* output = nullptr;
    const unsigned char* current = nullptr;  // the decoded bytes being handed out
    std::size_t decoded = 0;                 // bytes the last decoder call produced
    std::size_t cursor = 0;                  // bytes of them already handed out
    frame_decoding* frames = nullptr;        // set while frames are decoded in parallel
    output_buffers* buffers = nullptr;       // set once the output is lent in place
    // The last decoder call filled the whole buffer, so it may hold more
    // output although the input is consumed. Kept across reads: a read that
    // starts right after a full buffer was used up must still ask for it.
    bool refill_again = false;
    // A frame decoded side by side could not be decoded: nothing more is read.
    bool damaged = false;
    bool at_frame_start = true;       // the next decoder call begins a frame
    std::uint64_t decoder_calls = 0;  // for tests
};

// Checks the header and allocates the output buffer and the decoder.
void payload_open(payload_reader* reader, const unsigned char* blob, std::uint64_t blob_size);

// The decoder takes no larger window than the format allows, whatever its
// library's default is: the reader's, and each frame decoder's. A decoder
// that could not be made (null) is the caller's.
void payload_limit_window(ZSTD_DCtx_s* decoder);

// Copies exactly n decoded bytes into destination; false when the data cannot
// be decoded (damaged, or over before n bytes). The archive always says how
// many bytes come next, so there is neither a partial nor an end-of-stream
// result.
[[nodiscard]] bool payload_fill(payload_reader* reader, void* destination, std::size_t n);

// payload_fill, ending the run with the decode message on failure.
void payload_read(payload_reader* reader, void* destination, std::size_t n);

[[noreturn]] void report_decode_failure();

// Before anything is read: when the blob is made of several frames that
// record their sizes, decodes them from now on side by side on up to
// `threads` threads (in order, within payload_frames_budget). Otherwise, or
// when the threads cannot be had, the reader decodes in sequence as before.
void payload_decode_frames_in_parallel(payload_reader* reader, std::size_t threads);

// From now on the output of decoding in sequence is lent too, from
// payload_output_buffer_count buffers; the decoder calls stay the same.
// Called before anything is read, it also moves the check of the frames'
// checksums to a thread of its own: the same frames are refused in the same
// call, while the decoding thread only decodes. False (nothing changed)
// when the buffers cannot be had.
bool payload_lend_output_in_place(payload_reader* reader);

// Up to n of the next decoded bytes, in place and uncopied, within the
// current frame (decoded side by side) or the current output buffer. That
// memory is not reused until every lent part has been given back. `urgent`
// says whether the reader may wait for it before it decodes more: it should
// then be written without delay. False when nothing can be lent (decoding in
// sequence without lending, the stream is over, or the next part cannot be
// decoded); the caller then reads with payload_fill, which meets any damage
// itself.
bool payload_lend(payload_reader* reader, std::size_t n, const unsigned char** bytes, std::size_t* length, void** token,
                  bool* urgent);
// Gives back what payload_lend lent; from any thread. `reader` is the
// payload_reader.
void payload_give_back(void* reader, void* token);

// Frees the decoder and the output buffer, and ends the frame decoders.
void payload_close(payload_reader* reader);
