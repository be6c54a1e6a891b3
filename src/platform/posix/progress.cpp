// Start-up progress on a terminal: one line on standard error while a slow
// first start unpacks, rewritten in place and erased before the application
// starts, so that nothing of it stays among the application's own output.
// Never when standard error is a file or a pipe: a log would keep it.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "platform/platform.h"
#include "platform/posix/posix_progress.h"
#include "platform/posix/posix_text.h"

namespace {

constexpr std::uint32_t tick_ms = 100;

}  // namespace

struct platform_progress_object {
    platform_progress_setup setup;
    std::string product;
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t changed;
    bool unpacked;
};

namespace {

timespec after_ms(std::uint32_t milliseconds) {
    timespec when = {};
    clock_gettime(CLOCK_MONOTONIC, &when);
    when.tv_sec += milliseconds / 1000;
    when.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (when.tv_nsec >= 1000000000L) {
        when.tv_sec += 1;
        when.tv_nsec -= 1000000000L;
    }
    return when;
}

void write_all(const char* bytes, std::size_t count) {
    while (count > 0) {
        ssize_t written = write(STDERR_FILENO, bytes, count);
        if (written <= 0) return;
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
}

void draw_line(const platform_progress_object* progress) {
    std::uint64_t written = progress->setup.written->load(std::memory_order_relaxed);
    std::uint64_t total = progress->setup.total;
    char figures[64];
    if (total != 0) {
        std::snprintf(figures, sizeof figures, "%u%%",
                      static_cast<unsigned>((written > total ? total : written) * 100 / total));
    } else {
        std::snprintf(figures, sizeof figures, "%llu MB", static_cast<unsigned long long>(written >> 20));
    }
    // From the line's start, cleared to its end: the figures may get shorter.
    std::string line = "\r\033[KStarting " + progress->product + "\xE2\x80\xA6 " + figures;
    write_all(line.data(), line.size());
}

void* progress_thread(void* context) {
    auto* progress = static_cast<platform_progress_object*>(context);
    pthread_mutex_lock(&progress->lock);
    timespec due = after_ms(progress->setup.delay_ms);
    while (!progress->unpacked && pthread_cond_timedwait(&progress->changed, &progress->lock, &due) == 0) {}
    bool drawn = false;
    while (!progress->unpacked) {
        pthread_mutex_unlock(&progress->lock);
        draw_line(progress);
        drawn = true;
        pthread_mutex_lock(&progress->lock);
        timespec next = after_ms(tick_ms);
        while (!progress->unpacked && pthread_cond_timedwait(&progress->changed, &progress->lock, &next) == 0) {}
    }
    pthread_mutex_unlock(&progress->lock);
    if (drawn) write_all("\r\033[K", 4);
    return nullptr;
}

// The one that may show. A failure may be reported from another thread (the
// event handler's) while the main thread stops it: stop() is safe to call
// from both, and the progress is never freed (one per process). Global
// because the report that erases its line is given no handle.
std::atomic<platform_progress> g_showing{nullptr};

void stop(platform_progress progress) {
    pthread_mutex_lock(&progress->lock);
    bool running = !progress->unpacked;
    progress->unpacked = true;
    pthread_cond_signal(&progress->changed);
    pthread_mutex_unlock(&progress->lock);
    if (running) pthread_join(progress->thread, nullptr);
}

}  // namespace

platform_progress platform_begin_progress(const platform_progress_setup* setup) {
    if (isatty(STDERR_FILENO) != 1) return nullptr;
    auto* progress = new (std::nothrow) platform_progress_object();
    if (progress == nullptr) return nullptr;
    progress->setup = *setup;
    progress->product = posix_from_utf16(setup->product, false);
    pthread_mutex_init(&progress->lock, nullptr);
    pthread_condattr_t monotonic;
    pthread_condattr_init(&monotonic);
    pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
    pthread_cond_init(&progress->changed, &monotonic);
    pthread_condattr_destroy(&monotonic);
    if (pthread_create(&progress->thread, nullptr, progress_thread, progress) != 0) {
        pthread_cond_destroy(&progress->changed);
        pthread_mutex_destroy(&progress->lock);
        delete progress;
        return nullptr;
    }
    g_showing.store(progress);
    return progress;
}

// The line goes before the application writes anything of its own.
void platform_progress_unpacked(platform_progress progress) {
    if (progress != nullptr) stop(progress);
}

void platform_progress_child_started(platform_progress, platform_process) {}

void platform_end_progress(platform_progress progress) {
    if (progress != nullptr) stop(progress);
}

void posix_erase_progress_line() {
    platform_progress progress = g_showing.load();
    if (progress != nullptr) stop(progress);
}
