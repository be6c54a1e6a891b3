/*
 * Builds the core's threads and monitors on pthreads. A monitor is one mutex with a fixed number
 * of conditions, named by index: callers enter, wait or wake, and leave. A started thread must be
 * joined through platform_join_thread to give back its resources.
 */
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/platform.h"

namespace {

struct thread_start {
    void (*body)(void*);
    void* context;
};

// The new thread owns start: it copies the contents and frees the block before body runs, so
// nothing leaks however long body takes.
void* run_thread(void* start) {
    thread_start copy = *static_cast<thread_start*>(start);
    std::free(start);
    copy.body(copy.context);
    return nullptr;
}

}  // namespace

struct platform_monitor_object {
    pthread_mutex_t lock;
    std::size_t condition_count;
    pthread_cond_t conditions[platform_monitor_max_conditions];
};

std::uint32_t platform_processor_count() {
    // The affinity mask counts only the processors this process may use: limited to 2 of 16, it
    // gets 2. The number online is the fallback.
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        int count = CPU_COUNT(&allowed);
        if (count > 0) return static_cast<std::uint32_t>(count);
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::uint32_t>(online) : 1;
}

platform_thread platform_start_thread(void (*body)(void* context), void* context) {
    // On the heap because this function may return before the new thread has read it.
    auto* start = static_cast<thread_start*>(std::malloc(sizeof(thread_start)));
    if (start == nullptr) return nullptr;
    *start = {body, context};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // The writers call little more than open, write and close.
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    bool started = pthread_create(&thread, &attributes, run_thread, start) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) {
        // run_thread never ran, so the block is still this function's to free.
        std::free(start);
        return nullptr;
    }
    // NOLINTNEXTLINE(bugprone-sizeof-expression): the handle is a pointer-sized slot for the id
    static_assert(sizeof(pthread_t) <= sizeof(platform_thread));
    return reinterpret_cast<platform_thread>(thread);
}

void platform_join_thread(platform_thread thread) { pthread_join(reinterpret_cast<pthread_t>(thread), nullptr); }

platform_monitor platform_create_monitor(std::size_t conditions) {
    if (conditions == 0 || conditions > platform_monitor_max_conditions) return nullptr;
    auto* m = static_cast<platform_monitor_object*>(std::malloc(sizeof(platform_monitor_object)));
    if (m == nullptr) return nullptr;
    pthread_mutex_init(&m->lock, nullptr);
    m->condition_count = conditions;
    for (std::size_t i = 0; i < conditions; ++i) pthread_cond_init(&m->conditions[i], nullptr);
    return m;
}

// No thread may hold the lock or wait on a condition any more.
void platform_destroy_monitor(platform_monitor m) {
    for (std::size_t i = 0; i < m->condition_count; ++i) pthread_cond_destroy(&m->conditions[i]);
    pthread_mutex_destroy(&m->lock);
    std::free(m);
}

void platform_monitor_enter(platform_monitor m) { pthread_mutex_lock(&m->lock); }

void platform_monitor_leave(platform_monitor m) { pthread_mutex_unlock(&m->lock); }

// The caller must hold the lock, which is released during the wait and held again on return. A
// wait can end without a wake, so the awaited state has to be tested again in a loop.
void platform_monitor_wait(platform_monitor m, std::size_t condition) {
    pthread_cond_wait(&m->conditions[condition], &m->lock);
}

void platform_monitor_wake(platform_monitor m, std::size_t condition) {
    // Wakes all the waiters, and each rechecks its state in turn under the lock.
    pthread_cond_broadcast(&m->conditions[condition]);
}
