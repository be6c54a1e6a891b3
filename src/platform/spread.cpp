#include "platform/spread.h"

#include <atomic>

#include "platform/platform.h"

namespace {

constexpr std::size_t max_threads = 8;
constexpr std::size_t files_per_thread = 32;

struct spread {
    std::atomic<std::size_t> next;
    std::size_t count;
    void (*work)(void*, std::size_t);
    void* context;
};

void take_items(void* shared) {
    auto* s = static_cast<spread*>(shared);
    for (;;) {
        // Each index goes to one thread. Relaxed order suffices because the counter only hands out
        // numbers; starting and joining the threads orders the rest.
        std::size_t index = s->next.fetch_add(1, std::memory_order_relaxed);
        if (index >= s->count) return;
        s->work(s->context, index);
    }
}

}  // namespace

void platform_spread_work(std::size_t count, std::size_t threads, void (*work)(void* context, std::size_t index),
                          void* context) {
    spread s;
    s.next.store(0, std::memory_order_relaxed);
    s.count = count;
    s.work = work;
    s.context = context;
    if (threads > max_threads) threads = max_threads;
    platform_thread helpers[max_threads] = {};
    std::size_t started = 0;
    for (std::size_t i = 1; i < threads; ++i) {
        helpers[started] = platform_start_thread(take_items, &s);
        // Failing to start a helper costs only speed, as the remaining threads take all the items.
        if (helpers[started] == nullptr) break;
        ++started;
    }
    take_items(&s);
    // The helpers use s on this stack, so they must end before the return.
    for (std::size_t i = 0; i < started; ++i) platform_join_thread(helpers[i]);
}

std::size_t platform_threads_for_files(std::size_t files) {
    std::size_t processors = platform_processor_count();
    std::size_t threads = processors > max_threads ? max_threads : processors;
    std::size_t worth = files / files_per_thread;
    if (threads > worth) threads = worth;
    return threads > 0 ? threads : 1;
}
