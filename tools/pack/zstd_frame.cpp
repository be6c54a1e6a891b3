#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, ZSTD_ps_disable
#include <zstd.h>

#include "bytes.h"
#include "internal.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace morvel::pack {
namespace {

constexpr std::size_t wrap_chunk_size = std::size_t{1} << 20;

[[noreturn]] void throw_zstd(const char* what, std::size_t code) {
    throw detail::compress_error(std::string("zstd: ") + what + ": " + ZSTD_getErrorName(code));
}

void check(std::size_t code, const char* what) {
    if (ZSTD_isError(code)) throw_zstd(what, code);
}

// Multithreaded zstd cuts the input into jobs, and the cut points shape the
// output, so the job size must depend on the level only, never on the machine.
// Left to itself zstd picks 4 * window = 512 MiB without long-distance
// matching, which keeps all but one or two threads idle on a typical
// application and buffers that much input per job; with long-distance
// matching it derives the size from the chain table (64 MiB at level 19, but
// 512 MiB at 22). zstd raises a job to at least the overlap it reloads from the
// previous one: 16 MiB at the fast levels, 32 MiB around levels 6-15.
std::size_t default_job_size(int level) {
    return level >= long_distance_min_level ? std::size_t{64} << 20 : std::size_t{16} << 20;
}

}  // namespace

namespace detail {

struct frame_encoder::impl {
    ZSTD_CCtx* cctx = nullptr;
    std::vector<char> out;
    ~impl() { ZSTD_freeCCtx(cctx); }
};

frame_encoder::frame_encoder(const compress_options& options, byte_sink sink, std::optional<std::uint64_t> content_size)
    : impl_(std::make_unique<impl>()), sink_(std::move(sink)), content_size_(content_size),
      checksum_(options.checksum) {
    if (options.level < min_level || options.level > max_level) {
        throw std::invalid_argument("compression level " + std::to_string(options.level) + " is outside " +
                                    std::to_string(min_level) + ".." + std::to_string(max_level));
    }
    if (options.threads < 1) throw std::invalid_argument("thread count must be at least 1");

    impl_->cctx = ZSTD_createCCtx();
    if (!impl_->cctx) throw std::bad_alloc();
    impl_->out.resize(ZSTD_CStreamOutSize());
    ZSTD_CCtx* cctx = impl_->cctx;
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, options.level), "level");
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, static_cast<int>(blob_window_log)), "window log");
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, options.checksum ? 1 : 0), "checksum flag");
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, content_size ? 1 : 0), "content size flag");
    if (content_size) check(ZSTD_CCtx_setPledgedSrcSize(cctx, *content_size), "content size");
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_dictIDFlag, 0), "dictionary id flag");
    // Explicit both ways: zstd's own automatic choice could change between versions.
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching,
                                 options.level >= long_distance_min_level ? ZSTD_ps_enable : ZSTD_ps_disable),
          "long-distance matching");

    // With zero workers zstd compresses in one pass whose output differs from
    // the multithreaded one, while any number >= 1 of workers gives identical
    // bytes; so even --threads 1 means one worker, whenever zstd has threads.
    ZSTD_bounds workers = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
    if (!ZSTD_isError(workers.error) && workers.upperBound >= 1) {
        int count = std::min(options.threads, workers.upperBound);
        if (!ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, count))) {
            std::size_t job = options.job_size ? options.job_size : default_job_size(options.level);
            check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_jobSize, static_cast<int>(job)), "job size");
        }
    }

    // Start the frame before any input: from here on the size stays unknown
    // (or is the one pledged).
    drive(nullptr, 0, false);
}

frame_encoder::~frame_encoder() = default;

void frame_encoder::write(const void* data, std::size_t size) {
    drive(data, size, false);
    bytes_in_ += size;
}

std::uint64_t frame_encoder::bytes_consumed() const noexcept { return ZSTD_getFrameProgression(impl_->cctx).consumed; }

void frame_encoder::drive(const void* data, std::size_t size, bool end) {
    ZSTD_inBuffer in{data, size, 0};
    while (true) {
        ZSTD_outBuffer out{impl_->out.data(), impl_->out.size(), 0};
        std::size_t remaining = ZSTD_compressStream2(impl_->cctx, &out, &in, end ? ZSTD_e_end : ZSTD_e_continue);
        check(remaining, "compressing");
        if (out.pos > 0) {
            if (header_.size() < ZSTD_FRAMEHEADERSIZE_MAX) {
                std::size_t take = std::min(out.pos, ZSTD_FRAMEHEADERSIZE_MAX - header_.size());
                header_.append(impl_->out.data(), take);
            }
            sink_(impl_->out.data(), out.pos);
            bytes_out_ += out.pos;
        }
        if (end ? remaining == 0 : in.pos == in.size) break;
    }
}

void frame_encoder::finish() {
    drive(nullptr, 0, true);

    ZSTD_frameHeader header{};
    std::size_t result = ZSTD_getFrameHeader(&header, header_.data(), header_.size());
    if (ZSTD_isError(result) || result != 0) {
        throw compress_error("zstd wrote no readable frame header");
    }
    std::uint64_t expected_size = content_size_ ? *content_size_ : ZSTD_CONTENTSIZE_UNKNOWN;
    bool window_ok = content_size_ ? header.windowSize <= blob_window_size : header.windowSize == blob_window_size;
    if (header.frameType != ZSTD_frame || !window_ok || header.frameContentSize != expected_size ||
        (header.checksumFlag != 0) != checksum_ || header.dictID != 0) {
        throw compress_error("zstd wrote a frame header with unexpected parameters (window " +
                             std::to_string(header.windowSize) + ")");
    }
}

namespace {
byte_sink emit_magic(byte_sink sink) {
    sink(blob_magic.data(), blob_magic.size());
    return sink;
}
}  // namespace

// Frames are independent, so with threads to spare each is compressed whole
// on a thread of its own, one zstd worker each: zstd writes the same bytes
// for any number of workers at the packer's job size, so the blob is the one
// a single thread would write.
blob_writer::blob_writer(const compress_options& options, byte_sink sink, std::uint64_t stream_size)
    : options_(options), sink_(emit_magic(std::move(sink))), stream_size_(stream_size),
      side_by_side_(options.frame_size != 0 && options.threads > 1) {
    start_frame();
}

void blob_writer::hand_out_frame() {
    compress_options single = options_;
    single.threads = 1;
    compressing_.push_back(std::async(std::launch::async, [this, single, input = std::move(frame_input_)] {
        std::string out;
        frame_encoder encoder(
            single, [&out](const char* data, std::size_t size) { out.append(data, size); }, input.size());
        encoder.write(input.data(), input.size());
        encoder.finish();
        compressed_in_ += input.size();
        return out;
    }));
    frame_input_ = std::string();
    while (compressing_.size() >= static_cast<std::size_t>(options_.threads)) write_out_oldest();
}

void blob_writer::write_out_oldest() {
    std::string out = compressing_.front().get();
    compressing_.pop_front();
    sink_(out.data(), out.size());
    finished_out_ += out.size();
}

void blob_writer::start_frame() {
    frame_start_in_ = bytes_in_;
    std::uint64_t frame_size = bytes_in_ == 0 ? first_frame_size(options_.frame_size) : options_.frame_size;
    if (side_by_side_) {
        frame_left_ = std::min(frame_size, stream_size_ - bytes_in_);
        frame_input_.reserve(static_cast<std::size_t>(frame_left_));
        return;
    }
    auto forward = [this](const char* data, std::size_t size) { sink_(data, size); };
    if (options_.frame_size == 0) {
        encoder_ = std::make_unique<frame_encoder>(options_, forward);
        frame_left_ = UINT64_MAX;
        return;
    }
    frame_left_ = std::min(frame_size, stream_size_ - bytes_in_);
    encoder_ = std::make_unique<frame_encoder>(options_, forward, frame_left_);
}

void blob_writer::write(const void* data, std::size_t size) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        if (frame_left_ == 0) {
            if (side_by_side_) {
                hand_out_frame();
            } else {
                encoder_->finish();
                finished_out_ += encoder_->bytes_out();
            }
            start_frame();
            if (frame_left_ == 0) throw std::logic_error("more stream bytes than the blob was planned for");
        }
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, frame_left_));
        if (side_by_side_) {
            frame_input_.append(next, take);
        } else {
            encoder_->write(next, take);
        }
        next += take;
        size -= take;
        bytes_in_ += take;
        if (options_.frame_size != 0) frame_left_ -= take;
    }
}

std::uint64_t blob_writer::finish() {
    if (options_.frame_size != 0 && bytes_in_ != stream_size_) {
        throw std::logic_error("fewer stream bytes than the blob was planned for");
    }
    if (side_by_side_) {
        hand_out_frame();
        while (!compressing_.empty()) write_out_oldest();
    } else {
        encoder_->finish();
        finished_out_ += encoder_->bytes_out();
        encoder_.reset();
    }
    std::uint64_t body = blob_magic.size() + finished_out_;
    std::size_t padding = static_cast<std::size_t>((blob_alignment - body % blob_alignment) % blob_alignment);
    std::string tail(padding, '\0');
    std::uint64_t total = body + padding + blob_trailer_size;
    append_le(tail, total - blob_trailer_size, 8);
    sink_(tail.data(), tail.size());
    return total;
}

}  // namespace detail

std::string wrap_blob(std::string_view archive_stream, const compress_options& options) {
    std::string blob;
    detail::blob_writer writer(
        options, [&](const char* data, std::size_t size) { blob.append(data, size); }, archive_stream.size());
    // Fed in pieces on purpose, exactly as the directory packer feeds files.
    for (std::size_t pos = 0; pos < archive_stream.size(); pos += wrap_chunk_size) {
        writer.write(archive_stream.substr(pos, wrap_chunk_size));
    }
    writer.finish();
    return blob;
}

bool zstd_has_threads() {
    ZSTD_bounds workers = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
    return !ZSTD_isError(workers.error) && workers.upperBound >= 1;
}

std::string zstd_version() { return ZSTD_versionString(); }

std::string decode_frame(std::string_view frame) {
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    if (!dctx) throw std::bad_alloc();
    check(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, static_cast<int>(blob_window_log)), "window limit");
    std::string decoded;
    std::vector<char> buffer(ZSTD_DStreamOutSize());
    ZSTD_inBuffer in{frame.data(), frame.size(), 0};
    while (true) {
        ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
        std::size_t result = ZSTD_decompressStream(dctx.get(), &out, &in);
        check(result, "decoding");
        decoded.append(buffer.data(), out.pos);
        if (result == 0) break;
        if (in.pos == in.size && out.pos < out.size) throw std::runtime_error("zstd: frame is truncated");
    }
    if (in.pos != in.size) throw std::runtime_error("zstd: data follows the frame");
    return decoded;
}

}  // namespace morvel::pack
