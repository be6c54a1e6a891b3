#include "payload/reader.h"

#include <cstdlib>
#include <cstring>

// ZSTD_d_forceIgnoreChecksum
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "common/report.h"
#include "payload/format.h"
#include "payload/frame_decoding.h"
#include "payload/output_buffers.h"

namespace {

// Whether a decoder call may give more: input is left, or the last call
// filled the whole buffer and may hold more although the input is consumed.
bool more_to_decode(const payload_reader* reader) {
    return reader->input_position < reader->input_size || reader->refill_again;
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

// With frames decoded side by side left: the next one, in order, once it is
// decoded; false when it cannot be decoded.
bool next_frame(payload_reader* reader) {
    reader->cursor = 0;
    return take_next_frame(reader->frames, &reader->current, &reader->decoded);
}

// The reader goes on in sequence after the frames decoded side by side (or
// is closed): the frame decoders end.
void end_frame_decoding(payload_reader* reader) {
    if (reader->frames == nullptr) return;
    end_frame_decoders(reader->frames);
    reader->frames = nullptr;
    reader->current = nullptr;
    reader->decoded = reader->cursor = 0;
}

// Lends up to n of the decoded bytes at the cursor, counted by the memory
// they are in (the token) until they are given back.
void lend_part(payload_reader* reader, void* token, std::size_t n, const unsigned char** bytes, std::size_t* length,
               void** token_out) {
    std::size_t available = reader->decoded - reader->cursor;
    std::size_t k = n < available ? n : available;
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
        if (!frames_left(frames)) return frame_lending::after_the_frames;
        if (!next_frame(reader)) {
            reader->damaged = true;
            return frame_lending::none;
        }
    }
    if (reader->decoded == reader->cursor) return frame_lending::none;
    lend_part(reader, lend_from_current_frame(frames), n, bytes, length, token);
    return frame_lending::lent;
}

// Lends from the current output buffer, decoding into the next one first
// when it is used up: the same decoder calls as payload_fill makes.
bool lend_from_output(payload_reader* reader, std::size_t n, const unsigned char** bytes, std::size_t* length,
                      void** token) {
    while (reader->decoded == reader->cursor) {
        if (!more_to_decode(reader)) return false;
        if (!refill(reader)) {
            reader->damaged = true;
            return false;
        }
    }
    lend_part(reader, lend_from_current_buffer(reader->buffers), n, bytes, length, token);
    return true;
}

}  // namespace

void payload_limit_window(ZSTD_DCtx* decoder) {
    if (decoder != nullptr) ZSTD_DCtx_setParameter(decoder, ZSTD_d_windowLogMax, static_cast<int>(payload_window_log));
}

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
    payload_limit_window(reader->decoder);
    reader->input = blob + payload_header_size;
    reader->input_size = static_cast<std::size_t>(blob_size - payload_header_size);
}

void payload_decode_frames_in_parallel(payload_reader* reader, std::size_t threads) {
    if (reader->decoder_calls != 0 || reader->frames != nullptr) return;
    std::size_t walked = 0;
    reader->frames = start_frame_decoders(reader->input, reader->input_size, threads, &walked);
    // The walked frames are the decoders'; the sequential decoder would go
    // on after them.
    if (reader->frames != nullptr) reader->input_position = walked;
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
        } else if (reader->frames != nullptr && frames_left(reader->frames)) {
            if (!next_frame(reader)) return false;
        } else if (more_to_decode(reader)) {
            end_frame_decoding(reader);
            if (!refill(reader)) return false;
        } else {
            return false;
        }
    }
    return true;
}

void payload_read(payload_reader* reader, void* destination, std::size_t n) {
    if (!payload_fill(reader, destination, n)) report_decode_failure();
}

bool payload_lend_output_in_place(payload_reader* reader) {
    if (reader->buffers != nullptr) return true;
    output_buffers* buffers = start_output_buffers(reader->output);
    if (buffers == nullptr) return false;
    // What the last decoder call wrote is in buffer 0.
    reader->buffers = buffers;
    // The checksums too, when no frame has been begun: the decoder's setting
    // holds from a frame's start.
    buffers->checking = reader->decoder_calls == 0 &&
                        !ZSTD_isError(
                            ZSTD_DCtx_setParameter(reader->decoder, ZSTD_d_forceIgnoreChecksum, ZSTD_d_ignoreChecksum));
    return true;
}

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
        end_frame_decoding(reader);
    }
    if (reader->buffers == nullptr || !lend_from_output(reader, n, bytes, length, token)) return false;
    // The reader never waits long for these (see free_output_buffer).
    *urgent = false;
    return true;
}

void payload_give_back(void* reader, void* token) {
    auto* lender = static_cast<payload_reader*>(reader);
    if (lender->buffers != nullptr && give_back_buffer_part(lender->buffers, token)) return;
    give_back_frame_part(lender->frames, token);
}

void payload_close(payload_reader* reader) {
    end_frame_decoding(reader);
    end_output_buffers(reader->buffers);
    reader->buffers = nullptr;
    ZSTD_freeDCtx(reader->decoder);
    std::free(reader->output);
    reader->decoder = nullptr;
    reader->output = nullptr;
}
