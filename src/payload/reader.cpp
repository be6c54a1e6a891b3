#include "payload/reader.h"

#include <cstdlib>
#include <cstring>

#include <zstd.h>

#include "common/report.h"
#include "launcher/run_state.h"

namespace {

bool refill(payload_reader* reader) {
    ZSTD_outBuffer window = {reader->output, payload_output_capacity, 0};
    ZSTD_inBuffer input = {reader->input, reader->input_size, reader->input_position};
    ++reader->decoder_calls;
    std::size_t result = ZSTD_decompressStream(reader->decoder, &window, &input);
    reader->input_position = input.pos;
    if (ZSTD_isError(result)) return false;
    reader->decoded = window.pos;
    reader->cursor = 0;
    reader->refill_again = window.pos == payload_output_capacity;
    return true;
}

}  // namespace

void report_decode_failure() { report_error("Error, couldn't decode attached data."); }

void payload_open(payload_reader* reader, const unsigned char* blob, std::uint64_t blob_size) {
    if (blob_size < 3 || blob[0] != 'Z' || blob[1] != 'P' || blob[2] != 'K') {
        report_error("Error, couldn't find attached data header.");
    }
    *reader = payload_reader{};
    reader->output = static_cast<unsigned char*>(std::malloc(payload_output_capacity));
    reader->decoder = ZSTD_createDCtx();
    if (reader->output == nullptr || reader->decoder == nullptr) report_error("Error, couldn't allocate memory.");
    reader->input = blob + 3;
    reader->input_size = static_cast<std::size_t>(blob_size - 3);
    g_run.unpack_started = true;
}

bool payload_fill(payload_reader* reader, void* destination, std::size_t n) {
    auto* out = static_cast<unsigned char*>(destination);
    while (n > 0) {
        std::size_t available = reader->decoded - reader->cursor;
        if (available > 0) {
            std::size_t k = n < available ? n : available;
            std::memcpy(out, reader->output + reader->cursor, k);
            reader->cursor += k;
            out += k;
            n -= k;
        } else if (reader->input_position < reader->input_size || reader->refill_again) {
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

void payload_close(payload_reader* reader) {
    ZSTD_freeDCtx(reader->decoder);
    std::free(reader->output);
    reader->decoder = nullptr;
    reader->output = nullptr;
}
