#include "payload/reader.h"

#include <cstdlib>
#include <cstring>

#include <zstd.h>

#include "common/report.h"
#include "launcher/run_state.h"

namespace {

struct reader_state {
    ZSTD_DCtx* decoder = nullptr;
    ZSTD_inBuffer input = {};
    unsigned char* output = nullptr;
    std::size_t decoded = 0;  // bytes the last decoder call produced
    std::size_t cursor = 0;   // bytes of them already handed out
    // The last decoder call filled the whole buffer, so it may hold more
    // output although the input is consumed. Kept across reads: a read that
    // starts right after a full buffer was used up must still ask for it.
    bool refill_again = false;
    std::uint64_t decoder_calls = 0;
};

reader_state g_reader;

[[noreturn]] void decode_failure() { report_error("Error, couldn't decode attached data."); }

void refill() {
    ZSTD_outBuffer window = {g_reader.output, payload_output_capacity, 0};
    ++g_reader.decoder_calls;
    std::size_t result = ZSTD_decompressStream(g_reader.decoder, &window, &g_reader.input);
    if (ZSTD_isError(result)) decode_failure();
    g_reader.decoded = window.pos;
    g_reader.cursor = 0;
    g_reader.refill_again = window.pos == payload_output_capacity;
}

}  // namespace

void payload_open(const unsigned char* blob, std::uint64_t blob_size) {
    if (blob_size < 3 || blob[0] != 'Z' || blob[1] != 'P' || blob[2] != 'K') {
        report_error("Error, couldn't find attached data header.");
    }
    g_reader = reader_state{};
    g_reader.output = static_cast<unsigned char*>(std::malloc(payload_output_capacity));
    g_reader.decoder = ZSTD_createDCtx();
    if (g_reader.output == nullptr || g_reader.decoder == nullptr) report_error("Error, couldn't allocate memory.");
    g_reader.input = {blob + 3, static_cast<std::size_t>(blob_size - 3), 0};
    g_run.unpack_started = true;
}

void payload_read(void* destination, std::size_t n) {
    auto* out = static_cast<unsigned char*>(destination);
    while (n > 0) {
        std::size_t available = g_reader.decoded - g_reader.cursor;
        if (available > 0) {
            std::size_t k = n < available ? n : available;
            std::memcpy(out, g_reader.output + g_reader.cursor, k);
            g_reader.cursor += k;
            out += k;
            n -= k;
        } else if (g_reader.input.pos < g_reader.input.size || g_reader.refill_again) {
            refill();
        } else {
            decode_failure();
        }
    }
}

void payload_close() {
    ZSTD_freeDCtx(g_reader.decoder);
    std::free(g_reader.output);
    g_reader.decoder = nullptr;
    g_reader.output = nullptr;
}

std::uint64_t payload_decoder_calls() { return g_reader.decoder_calls; }
