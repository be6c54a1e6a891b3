/*
 * Keeps one status line on stderr current from two threads. The compressing side hands its
 * counters to update, while a ticker thread redraws the last ones once a second has passed without
 * a drawing. One mutex guards the counters, the drawing state and the stop flag, and draw relies
 * on its caller to hold it. Ending the line stops the ticker before the newline, so no redraw can
 * follow it.
 */
#include "progress_line.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace morvel::pack::command {

std::string format_mib(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
}

void progress_line::start() {
    start_ = std::chrono::steady_clock::now();
    ticker_ = std::thread([this] { tick(); });
}

void progress_line::update(const pack::pack_progress& progress, bool force) {
    std::lock_guard<std::mutex> lock(mutex_);
    progress_ = progress;
    draw(force);
}

void progress_line::end() {
    stop_ticker();
    std::lock_guard<std::mutex> lock(mutex_);
    if (drawn_) std::fputc('\n', stderr);
    drawn_ = false;
}

void progress_line::draw(bool force) {
    auto now = std::chrono::steady_clock::now();
    // A skipped update is not lost: its counters are already stored, and the next drawing shows
    // them.
    if (!force && drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    drawn_ = true;
    const pack::pack_progress& progress = progress_;
    double percent = progress.bytes_in
                         ? 100.0 * static_cast<double>(progress.bytes_out) / static_cast<double>(progress.bytes_in)
                         : 0.0;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - start_).count();
    char text[192];
    int length = std::snprintf(text, sizeof text,
                               "morvel-pack: %" PRIu64 "/%" PRIu64 " files, %s of %s in, %s out (%.1f%%), %lld s",
                               progress.files_done, progress.files_total, format_mib(progress.bytes_in).c_str(),
                               format_mib(progress.bytes_total).c_str(), format_mib(progress.bytes_out).c_str(),
                               percent, static_cast<long long>(seconds));
    // snprintf returns the length the full text would have had, which can exceed the buffer, or a
    // negative number on error. If the last line had 80 characters and this one has 77, three
    // spaces cover the rest.
    length = std::clamp(length, 0, static_cast<int>(sizeof text) - 1);
    // Spaces rather than an escape sequence to clear what a longer
    // previous line left, so that any console shows it right.
    std::fprintf(stderr, "\r%s%*s", text, std::max(0, width_ - length), "");
    width_ = length;
    std::fflush(stderr);
}

void progress_line::tick() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        // The wait gives up the mutex, so updates get through between checks.
        wake_.wait_for(lock, std::chrono::milliseconds(250));
        if (!stopping_ && drawn_ && std::chrono::steady_clock::now() - last_ >= std::chrono::seconds(1)) draw(true);
    }
}

void progress_line::stop_ticker() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined with the mutex released, because the ticker needs it to wake and leave. A second
    // call, as from the destructor after end, finds nothing to join.
    if (ticker_.joinable()) ticker_.join();
}

}  // namespace morvel::pack::command
