// The reader's output buffers once it lends them: decoding in sequence
// writes each decoder call's output into one of payload_output_buffer_count
// buffers, lent to the writers in place, and the check of the frames'
// checksums runs on a thread of its own (reader.cpp makes the decoder calls).
#pragma once

#include <cstddef>

#include "payload/checksum.h"
#include "payload/reader.h"
#include "platform/platform.h"

// Buffer 0 is the reader's own output buffer, the others are allocated
// together.
struct output_buffer {
    unsigned char* bytes;
    std::size_t lent;  // parts of it lent to the writers and not yet back
};

// A decoder call's output, waiting for the checksum thread.
struct hash_part {
    const unsigned char* bytes;
    std::size_t length;
    output_buffer* buffer;
};

// The conditions of output_buffers' monitor, named for what is waited for.
enum output_buffers_condition : std::size_t {
    // The reader's: a buffer is back, or a part is hashed.
    buffer_back_or_part_hashed,
    // The checksum thread's: parts are queued for it, or it stops.
    parts_queued_or_stopping,
    output_buffers_condition_count
};

// The checksum thread: the decoder skips its own check of the frames'
// checksums, and each call's output is queued here instead (it stays lent
// until hashed). At a frame's end the reader waits for the hash of the
// whole frame and compares it as the decoder would have, in the same call.
struct output_buffers {
    platform_monitor monitor;
    output_buffer buffers[payload_output_buffer_count];
    unsigned char* others;                         // the memory of buffers 1...
    std::size_t current;                           // the one the last decoder call wrote into
    bool waiting;                                  // the reader waits for a buffer or a hash
    bool checking;                                 // the frames' checksums are checked here
    bool frame_checked;                            // the current frame has a checksum to check
    platform_thread hasher;                        // null: hashed on the reader's thread
    bool no_hasher;                                // it could not be started
    hash_part parts[payload_output_buffer_count];  // every part holds a buffer
    std::size_t first_part;
    std::size_t part_count;
    bool hasher_waiting;
    bool stopping;
    content_checksum sum;  // of the current frame's bytes hashed so far
};

// The buffers, with `first` (the reader's output buffer, which holds what the
// last decoder call wrote) as buffer 0; checking is left off. Null when they
// cannot be had.
output_buffers* start_output_buffers(unsigned char* first);

// A buffer that holds nothing lent, made the current one; waits for one when
// need be.
unsigned char* free_output_buffer(output_buffers* buffers);

// Before a frame's first call: whether it carries a checksum. A header that
// cannot be read is the decoder's to refuse.
bool frame_has_checksum(const unsigned char* input, std::size_t size, std::size_t start);

// Hashes the first `length` bytes of the current buffer, the output of a
// decoder call (`frame_ends`: the call that ends the frame).
void hash_output(output_buffers* buffers, std::size_t length, bool frame_ends);

// Whether the frame that ended at input[end] holds the checksum of what was
// hashed of it; the hash starts over for the next frame.
bool frame_checksum_matches(output_buffers* buffers, const unsigned char* input, std::size_t end);

// Counts one more part lent of the current buffer, until it is given back;
// returns the token to give it back with.
void* lend_from_current_buffer(output_buffers* buffers);

// Gives back a part lent of a buffer; from any thread. False when the token
// is none of the buffers'.
bool give_back_buffer_part(output_buffers* buffers, void* token);

// Ends the checksum thread and frees the buffers but the first, once every
// part lent of them is back. Nothing happens when `buffers` is null.
void end_output_buffers(output_buffers* buffers);
