// The decompressing reader over crafted blobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <zstd.h>

#include "pack.h"
#include "payload/checksum.h"
#include "payload/reader.h"
#include "platform/little_endian.h"

namespace {

namespace pack = morvel::pack;

payload_reader g_reader;

std::string pseudo_random_bytes(std::size_t n, std::uint32_t seed) {
    std::string bytes(n, '\0');
    for (auto& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<char>(seed >> 24);
    }
    return bytes;
}

std::string blob_of(const std::string& stream) { return pack::wrap_blob(stream, {.level = 3}); }

const unsigned char* bytes_of(const std::string& blob) { return reinterpret_cast<const unsigned char*>(blob.data()); }

std::string read_bytes(std::size_t n) {
    std::string out(n, '\0');
    payload_read(&g_reader, out.data(), n);
    return out;
}

}  // namespace

TEST(PayloadReader, ReadsSpanningSeveralRefillsInOrder) {
    std::string stream = pseudo_random_bytes(5 * payload_output_capacity + 123, 7);
    std::string blob = blob_of(stream);
    payload_open(&g_reader, bytes_of(blob), blob.size());
    std::string out = read_bytes(17);
    out += read_bytes(3 * payload_output_capacity);
    out += read_bytes(0);
    out += read_bytes(stream.size() - out.size());
    EXPECT_EQ(out, stream);
    EXPECT_GE(g_reader.decoder_calls, 6u);
    payload_close(&g_reader);
}

// Small and large reads in turn, across the buffer's refills: the bytes come
// in order whatever the previous read left in the buffer.
TEST(PayloadReader, MixesSmallAndLargeReadsInOrder) {
    std::string stream = pseudo_random_bytes(9 * payload_output_capacity + 77, 11);
    std::string blob = blob_of(stream);
    payload_open(&g_reader, bytes_of(blob), blob.size());
    const std::size_t sizes[] = {3, 16384, 1, payload_output_capacity - 5, 9, 2 * payload_output_capacity + 1, 16383};
    std::string out;
    for (std::size_t i = 0; out.size() < stream.size(); ++i) {
        std::size_t n = sizes[i % (sizeof sizes / sizeof sizes[0])];
        if (n > stream.size() - out.size()) n = stream.size() - out.size();
        out += read_bytes(n);
    }
    EXPECT_EQ(out, stream);
    unsigned char extra = 0;
    EXPECT_FALSE(payload_fill(&g_reader, &extra, 1));
    payload_close(&g_reader);
}

// "ZPK" and one frame whose blocks end where the pieces end (any tool that
// writes the layout may flush like this), with nothing after the frame.
std::string blob_flushed_at(const std::string& stream, const std::vector<std::size_t>& pieces) {
    ZSTD_CCtx* encoder = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(encoder, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(encoder, ZSTD_c_contentSizeFlag, 0);
    std::string blob = "ZPK";
    std::vector<char> out(ZSTD_CStreamOutSize());
    std::size_t start = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        bool last = i + 1 == pieces.size();
        ZSTD_inBuffer in = {stream.data() + start, pieces[i], 0};
        std::size_t remaining = 0;
        do {
            ZSTD_outBuffer o = {out.data(), out.size(), 0};
            remaining = ZSTD_compressStream2(encoder, &o, &in, last ? ZSTD_e_end : ZSTD_e_flush);
            EXPECT_FALSE(ZSTD_isError(remaining));
            blob.append(out.data(), o.pos);
        } while (remaining != 0 || in.pos < in.size);
        start += pieces[i];
    }
    ZSTD_freeCCtx(encoder);
    return blob;
}

TEST(PayloadReader, AFullBufferIsFollowedByAnotherDecoderCallWithinAndAcrossReads) {
    // Two blocks of 100000 bytes: the call that consumes the last input byte
    // fills the buffer exactly while the decoder still holds 68928 bytes.
    std::string stream = pseudo_random_bytes(200000, 3);
    std::string blob = blob_flushed_at(stream, {100000, 100000});

    // Within one read.
    payload_open(&g_reader, bytes_of(blob), blob.size());
    EXPECT_EQ(read_bytes(stream.size()), stream);
    payload_close(&g_reader);

    // Across reads: the first ends exactly at the end of the full buffer.
    payload_open(&g_reader, bytes_of(blob), blob.size());
    std::string out = read_bytes(payload_output_capacity);
    out += read_bytes(stream.size() - payload_output_capacity);
    EXPECT_EQ(out, stream);
    EXPECT_EQ(g_reader.decoder_calls, 2u);
    payload_close(&g_reader);
}

// The reader's own hash of a frame's content is the one zstd stores at the
// frame's end (its low 32 bits), whether the bytes come at once or in uneven
// parts that cut the 32-byte stripes anywhere.
TEST(ContentChecksum, IsTheChecksumThatZstdStoresInAFrame) {
    ZSTD_CCtx* encoder = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(encoder, ZSTD_c_checksumFlag, 1);
    for (std::size_t n : {0, 1, 3, 4, 7, 8, 12, 31, 32, 33, 63, 64, 65, 100, 4097, 3 * 131072 + 13}) {
        SCOPED_TRACE(n);
        std::string content = pseudo_random_bytes(n, static_cast<std::uint32_t>(n) + 5);
        std::string frame(ZSTD_compressBound(n), '\0');
        frame.resize(ZSTD_compress2(encoder, frame.data(), frame.size(), content.data(), n));
        const unsigned char* stored = bytes_of(frame) + frame.size() - 4;
        std::uint32_t expected = load_le32(stored);

        content_checksum whole;
        checksum_reset(&whole);
        checksum_update(&whole, bytes_of(content), n);
        EXPECT_EQ(static_cast<std::uint32_t>(checksum_digest(&whole)), expected);
        content_checksum parts;
        checksum_reset(&parts);
        for (std::size_t at = 0, k = 1; at < n; k = k * 5 % 61 + 1) {
            std::size_t length = std::min(k, n - at);
            checksum_update(&parts, bytes_of(content) + at, length);
            at += length;
        }
        EXPECT_EQ(checksum_digest(&parts), checksum_digest(&whole));
    }
    ZSTD_freeCCtx(encoder);
    content_checksum empty;
    checksum_reset(&empty);
    EXPECT_EQ(checksum_digest(&empty), 0xEF46DB3751D8E999ull);  // XXH64 of nothing, seed 0
}
