// Pieces shared by the library's sources; not part of the public interface.
#pragma once

#include "pack.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvel::pack::detail {

// Failures inside zstd, or zstd doing something the format forbids.
class compress_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// std::filesystem's UTF-8 interface changed type in C++20; these work in both.
inline std::filesystem::path path_from_utf8(std::string_view utf8) {
#if defined(__cpp_char8_t)
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
#else
    return std::filesystem::u8path(utf8.begin(), utf8.end());
#endif
}

inline std::string path_to_utf8(const std::filesystem::path& path) {
    auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

using byte_sink = std::function<void(const char* data, std::size_t size)>;

// Streams bytes into one zstd frame with the launcher's parameters. Without
// a known size, input is always passed in with ZSTD_e_continue and the frame
// closed with an empty ZSTD_e_end, so the compressor never learns the total:
// it would otherwise shrink the window written to the header and record the
// size. With one (a frame of a multi-frame blob) the size is recorded and the
// window fits the frame.
class frame_encoder {
public:
    frame_encoder(const compress_options& options, byte_sink sink, std::optional<std::uint64_t> content_size = {});
    ~frame_encoder();
    frame_encoder(const frame_encoder&) = delete;
    frame_encoder& operator=(const frame_encoder&) = delete;

    void write(const void* data, std::size_t size);
    void write(std::string_view data) { write(data.data(), data.size()); }
    // Closes the frame and checks the header zstd wrote. Throws on mismatch.
    void finish();

    std::uint64_t bytes_in() const noexcept { return bytes_in_; }
    std::uint64_t bytes_out() const noexcept { return bytes_out_; }
    // Input that the compressor has worked through so far: it moves while
    // a multithreaded write is still under way, where bytes_in waits.
    std::uint64_t bytes_consumed() const noexcept;

private:
    void drive(const void* data, std::size_t size, bool end);

    struct impl;
    std::unique_ptr<impl> impl_;
    byte_sink sink_;
    std::optional<std::uint64_t> content_size_;
    bool checksum_ = true;
    std::uint64_t bytes_in_ = 0;
    std::uint64_t bytes_out_ = 0;
    std::string header_;  // the first bytes of the frame, to verify the header
};

// Writes a whole blob: magic, frames, padding, trailer. With a frame size
// the stream's total size must be given (each frame records its own).
class blob_writer {
public:
    blob_writer(const compress_options& options, byte_sink sink, std::uint64_t stream_size = 0);
    void write(const void* data, std::size_t size);
    void write(std::string_view data) { write(data.data(), data.size()); }
    // Returns the total blob size.
    std::uint64_t finish();
    std::uint64_t bytes_in() const noexcept { return bytes_in_; }
    std::uint64_t bytes_out() const noexcept { return 3 + finished_out_ + (encoder_ ? encoder_->bytes_out() : 0); }
    // Stream bytes the compressor has worked through, for progress.
    std::uint64_t bytes_consumed() const noexcept {
        if (side_by_side_) return compressed_in_.load();
        return encoder_ ? frame_start_in_ + encoder_->bytes_consumed() : bytes_in_;
    }

private:
    void start_frame();
    // Frames side by side: each is compressed whole on a thread of its own,
    // and the finished ones are written out in order.
    void hand_out_frame();
    void write_out_oldest();

    compress_options options_;
    byte_sink sink_;
    std::uint64_t stream_size_ = 0;
    std::uint64_t bytes_in_ = 0;
    std::uint64_t frame_left_ = 0;      // decoded bytes the current frame still takes
    std::uint64_t frame_start_in_ = 0;  // stream bytes before the current frame
    std::uint64_t finished_out_ = 0;    // compressed bytes of the frames already closed
    std::unique_ptr<frame_encoder> encoder_;
    bool side_by_side_ = false;
    std::string frame_input_;                      // the frame being gathered
    std::atomic<std::uint64_t> compressed_in_{0};  // input of the frames done
    // In stream order; last, so that its tasks end before what they use goes.
    std::deque<std::future<std::string>> compressing_;
};

// Random access to the blob being inspected: a file or memory.
class byte_source {
public:
    virtual ~byte_source() = default;
    virtual std::uint64_t size() const = 0;
    // Reads exactly `size` bytes at `offset`; throws std::runtime_error on failure.
    virtual void read(std::uint64_t offset, void* out, std::size_t size) = 0;
};

using content_sink = std::function<void(std::size_t record, const char* data, std::size_t size)>;

// Verifies a blob. When `content` is set, it receives the content bytes of
// every record as they are decoded (used by read_blob).
blob_inspection inspect(byte_source& source, const content_sink& content);

bool is_reserved_device_name(std::u16string_view component);

}  // namespace morvel::pack::detail
