// The status line pack and exe draw on a terminal while they compress, and
// the sizes they print.
#pragma once

#include "pack.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace morvel::pack::command {

// "12.3 MiB".
std::string format_mib(std::uint64_t bytes);

// Redraws one status line on a terminal, a few times a second at most. A
// ticker redraws it every second too, with the time taken so far: at high
// levels the compressor can hold the input for a minute before it gives
// anything back, and the line must not look stuck meanwhile.
class progress_line {
public:
    ~progress_line() { stop_ticker(); }

    void start();
    void update(const pack::pack_progress& progress, bool force);
    // Ends the line so that what follows starts in column one.
    void end();

private:
    void draw(bool force);
    void tick();
    void stop_ticker();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread ticker_;
    bool stopping_ = false;
    pack::pack_progress progress_;
    bool drawn_ = false;
    int width_ = 0;
    std::chrono::steady_clock::time_point start_, last_;
};

}  // namespace morvel::pack::command
