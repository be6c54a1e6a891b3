// The decompressing reader over crafted blobs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zstd.h>

#include "pack.h"
#include "payload/reader.h"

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
