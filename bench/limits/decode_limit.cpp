// decode_limit: how fast this machine decodes one zstd frame, with nothing
// else in the way. The frame is read into memory first (not timed); then it
// is decoded with ZSTD_decompressStream into a 128 KiB buffer whose contents
// are dropped, the same streaming shape an unpacker has before it writes.
//
//   decode_limit [--offset N] [--ignore-checksum] FRAME_FILE
//
// --offset skips a header in front of the frame (3 bytes in the launcher's
// blob). --ignore-checksum skips the check of the frames' content checksums,
// to measure what the check costs. Frames that follow the first are decoded
// in sequence. Prints "bytes=<decoded> seconds=<decode time> ..." on one line.

#include "tree.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_forceIgnoreChecksum
#include <zstd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr, "usage: decode_limit [--offset N] [--ignore-checksum] FRAME_FILE\n");
    return 2;
}

bool parse_size(const char* text, std::size_t& value) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-') return false;
    value = static_cast<std::size_t>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t offset = 0;
    bool ignore_checksum = false;
    const char* frame_path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--offset") == 0 && i + 1 < argc) {
            if (!parse_size(argv[++i], offset)) return usage();
        } else if (std::strcmp(argv[i], "--ignore-checksum") == 0) {
            ignore_checksum = true;
        } else if (frame_path == nullptr && (argv[i][0] != '-' || argv[i][1] == '\0')) {
            frame_path = argv[i];
        } else {
            // An unknown option, or a second file.
            return usage();
        }
    }
    if (!frame_path) return usage();

    std::vector<unsigned char> blob;
    std::string error;
    if (!bench::read_file(frame_path, blob, error)) {
        std::fprintf(stderr, "decode_limit: %s\n", error.c_str());
        return 1;
    }
    if (offset >= blob.size()) {
        std::fprintf(stderr, "decode_limit: offset %zu is not inside the %zu-byte file\n", offset, blob.size());
        return 1;
    }

    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    // Any window the format allows: the tool measures what it is given.
    ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, ZSTD_dParam_getBounds(ZSTD_d_windowLogMax).upperBound);
    if (ignore_checksum) ZSTD_DCtx_setParameter(dctx, ZSTD_d_forceIgnoreChecksum, ZSTD_d_ignoreChecksum);
    std::vector<unsigned char> out_buffer(128 * 1024);
    ZSTD_inBuffer in{blob.data() + offset, blob.size() - offset, 0};
    unsigned long long decoded = 0;

    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        ZSTD_outBuffer out{out_buffer.data(), out_buffer.size(), 0};
        const std::size_t ret = ZSTD_decompressStream(dctx, &out, &in);
        if (ZSTD_isError(ret)) {
            std::fprintf(stderr, "decode_limit: %s after %llu decoded bytes\n", ZSTD_getErrorName(ret), decoded);
            ZSTD_freeDCtx(dctx);
            return 1;
        }
        decoded += out.pos;
        if (ret == 0) {
            // Frame complete; a blob cut into frames goes on with the next
            // one, decoded in sequence here.
            const unsigned char* next = static_cast<const unsigned char*>(in.src) + in.pos;
            bool another = in.size - in.pos >= 4 && next[0] == 0x28 && next[1] == 0xB5 && next[2] == 0x2F &&
                           next[3] == 0xFD;
            if (!another) break;
            continue;
        }
        if (in.pos == in.size && out.pos < out.size) {
            std::fprintf(stderr, "decode_limit: frame truncated after %llu decoded bytes\n", decoded);
            ZSTD_freeDCtx(dctx);
            return 1;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ZSTD_freeDCtx(dctx);

    std::printf("bytes=%llu seconds=%.6f mb_per_s=%.1f frame_bytes=%zu trailing_bytes=%zu\n", decoded, seconds,
                seconds > 0 ? static_cast<double>(decoded) / seconds / 1e6 : 0.0, in.pos, in.size - in.pos);
    return 0;
}
