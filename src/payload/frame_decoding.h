// The reader's frame decoders: a blob cut into independent frames that record
// their sizes is decoded frame by frame on a few threads, each frame whole
// into a slot of its own, while the reader takes the frames in order
// (reader.cpp decides when, and hands their bytes out).
#pragma once

#include <cstddef>
#include <cstdint>

#include "payload/reader.h"
#include "platform/platform.h"

// Frame k goes to slot k % slot_count, once the frame that held the slot
// before has been handed out.
struct frame_slot {
    unsigned char* bytes;
    std::size_t length;
    std::uint64_t frame;  // the frame it holds or is being decoded into it
    enum { free, decoding, ready, failed } state;
    std::size_t lent;  // parts of it lent to the writers and not yet back
    bool read;         // the reader has gone past it
};

// The conditions of frame_decoding's monitor, named for what is waited for.
enum frame_decoding_condition : std::size_t {
    // The reader's: the frame it takes next is decoded (or failed), or a
    // part lent of a slot is back.
    frame_decoded_or_given_back,
    // The frame decoders': a slot is free for the next frame, or they stop.
    slot_free_or_stopping,
    frame_decoding_condition_count
};

struct frame_decoding {
    platform_monitor monitor;
    platform_thread threads[payload_max_frame_decoders];
    std::size_t thread_count;
    frame_slot slots[payload_max_frame_slots];
    std::size_t slot_count;
    std::size_t slot_capacity;  // the largest frame's content size
    const unsigned char* input;
    std::size_t input_size;
    std::size_t next_offset;   // where the next unclaimed frame starts
    std::uint64_t next_frame;  // its number
    std::uint64_t frame_count;
    std::uint64_t next_to_read;  // the frame the reader takes next
    bool stopping;
};

// When the frames at the start of input are several that record their sizes
// (within payload_frames_budget), starts decoding them on up to `threads`
// threads; *walked is then where the frames after them begin. Null (nothing
// started) otherwise, or when the threads cannot be had.
frame_decoding* start_frame_decoders(const unsigned char* input, std::size_t input_size, std::size_t threads,
                                     std::size_t* walked);

// Whether the reader has frames left to take.
inline bool frames_left(const frame_decoding* frames) { return frames->next_to_read < frames->frame_count; }

// With frames left: the next frame, in order, once it is decoded; its bytes
// and their length (0 when it cannot be decoded). The frame handed out
// before is used up. False when it cannot be decoded.
bool take_next_frame(frame_decoding* frames, const unsigned char** bytes, std::size_t* length);

// Counts one more part lent of the frame handed out last, until it is given
// back; returns the token to give it back with.
void* lend_from_current_frame(frame_decoding* frames);

// Gives back a part lent of a frame; from any thread.
void give_back_frame_part(frame_decoding* frames, void* token);

// Ends the frame decoders and frees the frames, once every part lent of them
// is back.
void end_frame_decoders(frame_decoding* frames);
