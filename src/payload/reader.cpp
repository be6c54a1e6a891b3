#include "payload/reader.h"

#include <cstdlib>
#include <cstring>

// ZSTD_findFrameCompressedSize, ZSTD_getFrameContentSize, ZSTD_getFrameHeader, ZSTD_d_forceIgnoreChecksum
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "common/report.h"
#include "payload/checksum.h"
#include "payload/format.h"
#include "platform/platform.h"

// Frames decoded side by side. Frame k goes to slot k % slot_count, once the
// frame that held the slot before has been handed out; the reader takes the
// frames in order.
struct frame_slot {
    unsigned char* bytes;
    std::size_t length;
    std::uint64_t frame;  // the frame it holds or is being decoded into it
    enum { free, decoding, ready, failed } state;
    std::size_t lent;  // parts of it lent to the writers and not yet back
    bool read;         // the reader has gone past it
};

// The output of decoding in sequence, once it is lent: buffer 0 is the
// reader's own output buffer, the others are allocated together.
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

// The checksum thread: the decoder skips its own check of the frames'
// checksums, and each call's output is queued here instead (it stays lent
// until hashed). At a frame's end the reader waits for the hash of the
// whole frame and compares it as the decoder would have, in the same call.
// Condition 0 of the monitor is the reader's, 1 the checksum thread's.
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

// The checksum thread is woken once this many parts are queued for it (a
// wake costs the reader more than hashing a part costs the thread), at a
// frame's end, and when the reader waits for a buffer.
constexpr std::size_t parts_per_hasher_wake = 8;

// Condition 0 is the reader's, 1 the frame decoders'.
constexpr std::size_t reader_condition = 0;
constexpr std::size_t decoders_condition = 1;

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

namespace {

// The decoder takes no larger window than the format allows, whatever its
// library's default is. A decoder that could not be made is the caller's.
void limit_window(ZSTD_DCtx* decoder) {
    if (decoder != nullptr) ZSTD_DCtx_setParameter(decoder, ZSTD_d_windowLogMax, static_cast<int>(payload_window_log));
}

// Whether a decoder call may give more: input is left, or the last call
// filled the whole buffer and may hold more although the input is consumed.
bool more_to_decode(const payload_reader* reader) {
    return reader->input_position < reader->input_size || reader->refill_again;
}

// With the lock held: the reader waits for a buffer to come back or for a
// hash. The checksum thread may be what it waits for: woken first when it
// sleeps on queued parts.
void reader_wait(output_buffers* buffers) {
    if (buffers->hasher_waiting && buffers->part_count > 0) platform_monitor_wake(buffers->monitor, 1);
    buffers->waiting = true;
    platform_monitor_wait(buffers->monitor, 0);
    buffers->waiting = false;
}

// A buffer that holds nothing lent, with the current one first: its bytes
// are likely still in the cache. The writers' pieces hold all buffers but
// two at most, so a wait is one for the checksum thread.
unsigned char* free_output_buffer(output_buffers* buffers) {
    platform_monitor_enter(buffers->monitor);
    for (;;) {
        for (std::size_t k = 0; k < payload_output_buffer_count; ++k) {
            std::size_t i = (buffers->current + k) % payload_output_buffer_count;
            if (buffers->buffers[i].lent == 0) {
                buffers->current = i;
                platform_monitor_leave(buffers->monitor);
                return buffers->buffers[i].bytes;
            }
        }
        reader_wait(buffers);
    }
}

void hasher_main(void* context) {
    auto* buffers = static_cast<output_buffers*>(context);
    platform_monitor_enter(buffers->monitor);
    for (;;) {
        while (buffers->part_count == 0 && !buffers->stopping) {
            buffers->hasher_waiting = true;
            platform_monitor_wait(buffers->monitor, 1);
            buffers->hasher_waiting = false;
        }
        if (buffers->stopping) break;
        hash_part part = buffers->parts[buffers->first_part];
        platform_monitor_leave(buffers->monitor);
        checksum_update(&buffers->sum, part.bytes, part.length);
        platform_monitor_enter(buffers->monitor);
        buffers->first_part = (buffers->first_part + 1) % payload_output_buffer_count;
        --buffers->part_count;
        --part.buffer->lent;
        if (buffers->waiting) platform_monitor_wake(buffers->monitor, 0);
    }
    platform_monitor_leave(buffers->monitor);
}

// Hashes a call's output on the checksum thread, started the first time;
// on the reader's own thread when the frame ends in this call and nothing is
// queued (a small frame, or the thread has caught up: it is idle then), or
// when no thread can be had.
void hash_output(output_buffers* buffers, std::size_t length, bool frame_ends) {
    output_buffer* buffer = &buffers->buffers[buffers->current];
    if (buffers->hasher == nullptr && !buffers->no_hasher && !frame_ends) {
        buffers->hasher = platform_start_thread(hasher_main, buffers);
        buffers->no_hasher = buffers->hasher == nullptr;
    }
    if (buffers->hasher != nullptr) {
        platform_monitor_enter(buffers->monitor);
        if (!frame_ends || buffers->part_count > 0) {
            std::size_t last = (buffers->first_part + buffers->part_count) % payload_output_buffer_count;
            buffers->parts[last] = hash_part{buffer->bytes, length, buffer};
            ++buffers->part_count;
            ++buffer->lent;
            if (buffers->hasher_waiting && (buffers->part_count >= parts_per_hasher_wake || frame_ends)) {
                platform_monitor_wake(buffers->monitor, 1);
            }
            platform_monitor_leave(buffers->monitor);
            return;
        }
        platform_monitor_leave(buffers->monitor);
    }
    checksum_update(&buffers->sum, buffer->bytes, length);
}

// Whether the frame that ended at input[end] holds the checksum of what was
// hashed of it; the hash starts over for the next frame.
bool frame_checksum_matches(output_buffers* buffers, const unsigned char* input, std::size_t end) {
    platform_monitor_enter(buffers->monitor);
    while (buffers->part_count > 0) reader_wait(buffers);
    platform_monitor_leave(buffers->monitor);
    bool matches = checksum_matches_stored(&buffers->sum, input + end - 4);
    checksum_reset(&buffers->sum);
    return matches;
}

// Before a frame's first call: whether it carries a checksum. A header that
// cannot be read is the decoder's to refuse.
bool frame_has_checksum(const unsigned char* input, std::size_t size, std::size_t start) {
    ZSTD_frameHeader header;
    return ZSTD_getFrameHeader(&header, input + start, size - start) == 0 && header.frameType == ZSTD_frame &&
           header.checksumFlag != 0;
}

bool refill(payload_reader* reader) {
    output_buffers* buffers = reader->buffers;
    unsigned char* into = buffers != nullptr ? free_output_buffer(buffers) : reader->output;
    bool checking = buffers != nullptr && buffers->checking;
    if (checking && reader->at_frame_start) {
        buffers->frame_checked = frame_has_checksum(reader->input, reader->input_size, reader->input_position);
    }
    ZSTD_outBuffer window = {into, payload_output_capacity, 0};
    ZSTD_inBuffer input = {reader->input, reader->input_size, reader->input_position};
    ++reader->decoder_calls;
    std::size_t result = ZSTD_decompressStream(reader->decoder, &window, &input);
    reader->input_position = input.pos;
    if (ZSTD_isError(result)) return false;
    // A call ends at the end of a frame, and returns 0 only there.
    reader->at_frame_start = result == 0;
    if (checking && buffers->frame_checked) {
        if (window.pos > 0) hash_output(buffers, window.pos, result == 0);
        // The bytes of the call that meets a wrong checksum are not handed
        // out, as with the decoder's own check.
        if (result == 0 && !frame_checksum_matches(buffers, reader->input, input.pos)) return false;
    }
    reader->current = into;
    reader->decoded = window.pos;
    reader->cursor = 0;
    reader->refill_again = window.pos == payload_output_capacity;
    return true;
}

// The frame at input[offset...]: its compressed and decoded sizes, when it is
// one that records its size.
bool frame_at(const unsigned char* input, std::size_t size, std::size_t offset, std::size_t* compressed,
              std::uint64_t* content) {
    if (size - offset < 4) return false;
    std::size_t length = ZSTD_findFrameCompressedSize(input + offset, size - offset);
    if (ZSTD_isError(length)) return false;
    unsigned long long decoded = ZSTD_getFrameContentSize(input + offset, size - offset);
    if (decoded == ZSTD_CONTENTSIZE_UNKNOWN || decoded == ZSTD_CONTENTSIZE_ERROR) return false;
    *compressed = length;
    *content = decoded;
    return true;
}

void frame_decoder_main(void* context) {
    auto* frames = static_cast<frame_decoding*>(context);
    ZSTD_DCtx* decoder = ZSTD_createDCtx();
    limit_window(decoder);
    platform_monitor_enter(frames->monitor);
    for (;;) {
        frame_slot* slot = nullptr;
        while (!frames->stopping && frames->next_frame < frames->frame_count) {
            slot = &frames->slots[frames->next_frame % frames->slot_count];
            if (slot->state == frame_slot::free) break;
            slot = nullptr;
            platform_monitor_wait(frames->monitor, decoders_condition);
        }
        if (slot == nullptr) break;
        std::size_t compressed = 0;
        std::uint64_t content = 0;
        bool found = frame_at(frames->input, frames->input_size, frames->next_offset, &compressed, &content);
        const unsigned char* source = frames->input + frames->next_offset;
        slot->frame = frames->next_frame++;
        slot->state = frame_slot::decoding;
        frames->next_offset += found ? compressed : 0;
        if (!found) frames->next_frame = frames->frame_count;  // nothing after it can be found either
        if (found && slot->bytes == nullptr) {
            slot->bytes = static_cast<unsigned char*>(
                std::malloc(frames->slot_capacity > 0 ? frames->slot_capacity : 1));
        }
        platform_monitor_leave(frames->monitor);

        bool decoded = false;
        std::size_t length = 0;
        if (found && decoder != nullptr && slot->bytes != nullptr && content <= frames->slot_capacity) {
            length = ZSTD_decompressDCtx(decoder, slot->bytes, frames->slot_capacity, source, compressed);
            decoded = !ZSTD_isError(length) && length == content;
        }

        platform_monitor_enter(frames->monitor);
        slot->length = decoded ? length : 0;
        slot->state = decoded ? frame_slot::ready : frame_slot::failed;
        platform_monitor_wake(frames->monitor, reader_condition);
    }
    platform_monitor_leave(frames->monitor);
    ZSTD_freeDCtx(decoder);
}

void end_frame_decoders(payload_reader* reader) {
    frame_decoding* frames = reader->frames;
    if (frames == nullptr) return;
    platform_monitor_enter(frames->monitor);
    frames->stopping = true;
    platform_monitor_wake(frames->monitor, decoders_condition);
    // The frames' memory goes only once the writers have given back what
    // they were lent of it (they are writing it, or have stopped and give
    // it back at once).
    for (std::size_t i = 0; i < frames->slot_count; ++i) {
        while (frames->slots[i].lent > 0) platform_monitor_wait(frames->monitor, reader_condition);
    }
    platform_monitor_leave(frames->monitor);
    for (std::size_t i = 0; i < frames->thread_count; ++i) platform_join_thread(frames->threads[i]);
    for (std::size_t i = 0; i < frames->slot_count; ++i) std::free(frames->slots[i].bytes);
    platform_destroy_monitor(frames->monitor);
    std::free(frames);
    reader->frames = nullptr;
    reader->current = nullptr;
    reader->decoded = reader->cursor = 0;
}

// With the lock held.
void free_if_done(frame_decoding* frames, frame_slot* slot) {
    if (!slot->read || slot->lent > 0) return;
    slot->state = frame_slot::free;
    slot->read = false;
    platform_monitor_wake(frames->monitor, decoders_condition);
}

// The next frame, in order, once it is decoded; false when there is none or
// it cannot be decoded.
bool next_frame(payload_reader* reader) {
    frame_decoding* frames = reader->frames;
    platform_monitor_enter(frames->monitor);
    if (frames->next_to_read > 0) {
        // The frame handed out so far is used up: its slot may take another
        // once the writers are done with what it lent.
        frame_slot* used = &frames->slots[(frames->next_to_read - 1) % frames->slot_count];
        used->read = true;
        free_if_done(frames, used);
    }
    bool ready = false;
    if (frames->next_to_read < frames->frame_count) {
        frame_slot* slot = &frames->slots[frames->next_to_read % frames->slot_count];
        while (!(slot->frame == frames->next_to_read &&
                 (slot->state == frame_slot::ready || slot->state == frame_slot::failed))) {
            platform_monitor_wait(frames->monitor, reader_condition);
        }
        ready = slot->state == frame_slot::ready;
        ++frames->next_to_read;
        reader->current = slot->bytes;
        reader->decoded = ready ? slot->length : 0;
        reader->cursor = 0;
    }
    platform_monitor_leave(frames->monitor);
    return ready;
}

}  // namespace

void report_decode_failure() { report_error("Error, couldn't decode attached data."); }

void payload_open(payload_reader* reader, const unsigned char* blob, std::uint64_t blob_size) {
    if (blob_size < payload_header_size || blob[0] != payload_header[0] || blob[1] != payload_header[1] ||
        blob[2] != payload_header[2]) {
        report_error("Error, couldn't find attached data header.");
    }
    *reader = payload_reader{};
    reader->output = static_cast<unsigned char*>(std::malloc(payload_output_capacity));
    reader->decoder = ZSTD_createDCtx();
    if (reader->output == nullptr || reader->decoder == nullptr) report_error("Error, couldn't allocate memory.");
    limit_window(reader->decoder);
    reader->input = blob + payload_header_size;
    reader->input_size = static_cast<std::size_t>(blob_size - payload_header_size);
}

void payload_decode_frames_in_parallel(payload_reader* reader, std::size_t threads) {
    if (reader->decoder_calls != 0 || reader->frames != nullptr) return;
    // Walks the frames' headers and block headers only: every frame must
    // record its size, and more than one must follow one another.
    std::uint64_t count = 0;
    std::uint64_t largest = 0;
    std::size_t offset = 0;
    std::size_t compressed = 0;
    std::uint64_t content = 0;
    while (frame_at(reader->input, reader->input_size, offset, &compressed, &content)) {
        ++count;
        if (content > largest) largest = content;
        offset += compressed;
    }
    if (count < 2 || largest > payload_frames_budget) return;
    // A damaged frame stops the walk: what follows it is left to the
    // sequential decoder, which meets the damage where the archive needs it.
    // Anything else there (zero padding, trailer) is never read.

    std::size_t slots = largest == 0 ? payload_max_frame_slots
                                     : static_cast<std::size_t>(payload_frames_budget / largest);
    if (slots > payload_max_frame_slots) slots = payload_max_frame_slots;
    if (slots > count) slots = static_cast<std::size_t>(count);
    if (threads > slots) threads = slots;
    if (threads > payload_max_frame_decoders) threads = payload_max_frame_decoders;
    if (threads == 0) threads = 1;

    auto* frames = static_cast<frame_decoding*>(std::calloc(1, sizeof(frame_decoding)));
    if (frames == nullptr) return;
    frames->monitor = platform_create_monitor(2);
    if (frames->monitor == nullptr) {
        std::free(frames);
        return;
    }
    frames->slot_count = slots;
    frames->slot_capacity = static_cast<std::size_t>(largest);
    frames->input = reader->input;
    frames->input_size = reader->input_size;
    frames->frame_count = count;
    for (std::size_t i = 0; i < slots; ++i) frames->slots[i].state = frame_slot::free;
    reader->frames = frames;
    for (std::size_t i = 0; i < threads; ++i) {
        platform_thread thread = platform_start_thread(frame_decoder_main, frames);
        if (thread == nullptr) break;
        frames->threads[frames->thread_count++] = thread;
    }
    if (frames->thread_count == 0) {
        end_frame_decoders(reader);
        return;
    }
    // The walked frames are the decoders'; the sequential decoder would go
    // on after them.
    reader->input_position = offset;
}

bool payload_fill(payload_reader* reader, void* destination, std::size_t n) {
    if (reader->damaged) return false;
    auto* out = static_cast<unsigned char*>(destination);
    while (n > 0) {
        std::size_t available = reader->decoded - reader->cursor;
        if (available > 0) {
            std::size_t k = n < available ? n : available;
            std::memcpy(out, reader->current + reader->cursor, k);
            reader->cursor += k;
            out += k;
            n -= k;
        } else if (reader->frames != nullptr && reader->frames->next_to_read < reader->frames->frame_count) {
            if (!next_frame(reader)) return false;
        } else if (more_to_decode(reader)) {
            if (reader->frames != nullptr) end_frame_decoders(reader);
            if (!refill(reader)) return false;
        } else {
            return false;
        }
    }
    return true;
}

bool payload_lend_output_in_place(payload_reader* reader) {
    if (reader->buffers != nullptr) return true;
    auto* buffers = static_cast<output_buffers*>(std::calloc(1, sizeof(output_buffers)));
    if (buffers == nullptr) return false;
    buffers->others = static_cast<unsigned char*>(
        std::malloc((payload_output_buffer_count - 1) * payload_output_capacity));
    buffers->monitor = platform_create_monitor(2);
    if (buffers->others == nullptr || buffers->monitor == nullptr) {
        if (buffers->monitor != nullptr) platform_destroy_monitor(buffers->monitor);
        std::free(buffers->others);
        std::free(buffers);
        return false;
    }
    buffers->buffers[0].bytes = reader->output;
    for (std::size_t i = 1; i < payload_output_buffer_count; ++i) {
        buffers->buffers[i].bytes = buffers->others + (i - 1) * payload_output_capacity;
    }
    // What the last decoder call wrote is in buffer 0.
    reader->buffers = buffers;
    // The checksums too, when no frame has been begun: the decoder's setting
    // holds from a frame's start.
    checksum_reset(&buffers->sum);
    buffers->checking = reader->decoder_calls == 0 &&
                        !ZSTD_isError(
                            ZSTD_DCtx_setParameter(reader->decoder, ZSTD_d_forceIgnoreChecksum, ZSTD_d_ignoreChecksum));
    return true;
}

namespace {

// Lends up to n of the decoded bytes at the cursor, counted in *lent (under
// the lock of the memory they are in) until they are given back.
void lend_part(payload_reader* reader, platform_monitor monitor, std::size_t* lent, void* token, std::size_t n,
               const unsigned char** bytes, std::size_t* length, void** token_out) {
    std::size_t available = reader->decoded - reader->cursor;
    std::size_t k = n < available ? n : available;
    platform_monitor_enter(monitor);
    ++*lent;
    platform_monitor_leave(monitor);
    *bytes = reader->current + reader->cursor;
    *length = k;
    *token_out = token;
    reader->cursor += k;
}

// Lends from the current frame, or says why it cannot.
enum class frame_lending { lent, none, after_the_frames };

frame_lending lend_from_frame(payload_reader* reader, std::size_t n, const unsigned char** bytes, std::size_t* length,
                              void** token) {
    frame_decoding* frames = reader->frames;
    if (reader->decoded == reader->cursor) {
        if (frames->next_to_read >= frames->frame_count) return frame_lending::after_the_frames;
        if (!next_frame(reader)) {
            reader->damaged = true;
            return frame_lending::none;
        }
    }
    if (reader->decoded == reader->cursor) return frame_lending::none;
    frame_slot* slot = &frames->slots[(frames->next_to_read - 1) % frames->slot_count];
    lend_part(reader, frames->monitor, &slot->lent, slot, n, bytes, length, token);
    return frame_lending::lent;
}

// Lends from the current output buffer, decoding into the next one first
// when it is used up: the same decoder calls as payload_fill makes.
bool lend_from_output(payload_reader* reader, std::size_t n, const unsigned char** bytes, std::size_t* length,
                      void** token) {
    output_buffers* buffers = reader->buffers;
    while (reader->decoded == reader->cursor) {
        if (!more_to_decode(reader)) return false;
        if (!refill(reader)) {
            reader->damaged = true;
            return false;
        }
    }
    output_buffer* buffer = &buffers->buffers[buffers->current];
    lend_part(reader, buffers->monitor, &buffer->lent, buffer, n, bytes, length, token);
    return true;
}

}  // namespace

bool payload_lend(payload_reader* reader, std::size_t n, const unsigned char** bytes, std::size_t* length, void** token,
                  bool* urgent) {
    if (n == 0 || reader->damaged) return false;
    if (reader->frames != nullptr) {
        frame_lending lending = lend_from_frame(reader, n, bytes, length, token);
        if (lending == frame_lending::lent) {
            // Frame decoders wait for the frame's memory before they decode
            // another, and the reader may be waiting for that one.
            *urgent = true;
            return true;
        }
        if (lending == frame_lending::none || reader->buffers == nullptr) return false;
        // Frames that record no size follow: decoded in sequence, as
        // payload_fill would go on.
        end_frame_decoders(reader);
    }
    if (reader->buffers == nullptr || !lend_from_output(reader, n, bytes, length, token)) return false;
    // The reader never waits long for these (see free_output_buffer).
    *urgent = false;
    return true;
}

void payload_give_back(void* reader, void* token) {
    output_buffers* buffers = static_cast<payload_reader*>(reader)->buffers;
    if (buffers != nullptr) {
        for (output_buffer& buffer : buffers->buffers) {
            if (token != &buffer) continue;
            platform_monitor_enter(buffers->monitor);
            if (--buffer.lent == 0 && buffers->waiting) platform_monitor_wake(buffers->monitor, 0);
            platform_monitor_leave(buffers->monitor);
            return;
        }
    }
    frame_decoding* frames = static_cast<payload_reader*>(reader)->frames;
    auto* slot = static_cast<frame_slot*>(token);
    platform_monitor_enter(frames->monitor);
    if (--slot->lent == 0) platform_monitor_wake(frames->monitor, reader_condition);
    free_if_done(frames, slot);
    platform_monitor_leave(frames->monitor);
}

void payload_read(payload_reader* reader, void* destination, std::size_t n) {
    if (!payload_fill(reader, destination, n)) report_decode_failure();
}

namespace {

// Ends the checksum thread and frees the output buffers, once every part
// lent of them is back.
void end_output_buffers(payload_reader* reader) {
    output_buffers* buffers = reader->buffers;
    if (buffers == nullptr) return;
    if (buffers->hasher != nullptr) {
        platform_monitor_enter(buffers->monitor);
        buffers->stopping = true;
        platform_monitor_wake(buffers->monitor, 1);
        platform_monitor_leave(buffers->monitor);
        platform_join_thread(buffers->hasher);
    }
    platform_monitor_enter(buffers->monitor);
    // What the checksum thread left unhashed is no longer needed.
    for (; buffers->part_count > 0; --buffers->part_count) {
        --buffers->parts[buffers->first_part].buffer->lent;
        buffers->first_part = (buffers->first_part + 1) % payload_output_buffer_count;
    }
    for (const output_buffer& buffer : buffers->buffers) {
        while (buffer.lent > 0) reader_wait(buffers);
    }
    platform_monitor_leave(buffers->monitor);
    platform_destroy_monitor(buffers->monitor);
    std::free(buffers->others);
    std::free(buffers);
    reader->buffers = nullptr;
}

}  // namespace

void payload_close(payload_reader* reader) {
    end_frame_decoders(reader);
    end_output_buffers(reader);
    ZSTD_freeDCtx(reader->decoder);
    std::free(reader->output);
    reader->decoder = nullptr;
    reader->output = nullptr;
}
