/*
 * Starts and joins threads, counts usable processors, and builds monitors from one slim lock plus
 * a few condition variables. A thread's body and context travel in a heap block that the new
 * thread frees. A monitor's waits and wakes share its lock: enter, test the guarded state, wait
 * while it is unmet, then leave.
 */
#include "platform/win32/windows_text.h"

#include "platform/platform.h"

namespace {

struct thread_start {
    void (*body)(void*);
    void* context;
};

DWORD WINAPI run_thread(void* start) {
    // Copied and freed before the body runs, so the block is not held for the thread's lifetime.
    thread_start copy = *static_cast<thread_start*>(start);
    HeapFree(GetProcessHeap(), 0, start);
    copy.body(copy.context);
    return 0;
}

}  // namespace

struct platform_monitor_object {
    SRWLOCK lock;
    CONDITION_VARIABLE conditions[platform_monitor_max_conditions];
};

std::uint32_t platform_processor_count() {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
        std::uint32_t count = 0;
        // Each step clears the lowest set bit: 1011 becomes 1010, 1000, then 0, counting 3.
        for (; process_mask != 0; process_mask &= process_mask - 1) ++count;
        return count;
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

platform_thread platform_start_thread(void (*body)(void* context), void* context) {
    auto* start = static_cast<thread_start*>(HeapAlloc(GetProcessHeap(), 0, sizeof(thread_start)));
    if (start == nullptr) return nullptr;
    *start = {body, context};
    // The writers call little more than CreateFile, WriteFile and CloseHandle.
    HANDLE thread = CreateThread(nullptr, 256 * 1024, run_thread, start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    // No thread took ownership of the block, so it is freed here.
    if (thread == nullptr) {
        HeapFree(GetProcessHeap(), 0, start);
        return nullptr;
    }
    return static_cast<platform_thread>(thread);
}

void platform_join_thread(platform_thread thread) {
    WaitForSingleObject(static_cast<HANDLE>(thread), INFINITE);
    // The handle ends here, so a thread is joined only once.
    CloseHandle(static_cast<HANDLE>(thread));
}

platform_monitor platform_create_monitor(std::size_t conditions) {
    if (conditions == 0 || conditions > platform_monitor_max_conditions) return nullptr;
    auto* m = static_cast<platform_monitor_object*>(HeapAlloc(GetProcessHeap(), 0, sizeof(platform_monitor_object)));
    if (m == nullptr) return nullptr;
    InitializeSRWLock(&m->lock);
    // Only the first conditions entries are initialized; wait and wake do not check their index.
    for (std::size_t i = 0; i < conditions; ++i) InitializeConditionVariable(&m->conditions[i]);
    return m;
}

void platform_destroy_monitor(platform_monitor m) { HeapFree(GetProcessHeap(), 0, m); }

void platform_monitor_enter(platform_monitor m) { AcquireSRWLockExclusive(&m->lock); }

void platform_monitor_leave(platform_monitor m) { ReleaseSRWLockExclusive(&m->lock); }

void platform_monitor_wait(platform_monitor m, std::size_t condition) {
    // The caller must hold the lock, which is released while asleep and held again on return.
    // Wakeups can be spurious, so retest the state in a loop.
    SleepConditionVariableSRW(&m->conditions[condition], &m->lock, INFINITE, 0);
}

void platform_monitor_wake(platform_monitor m, std::size_t condition) {
    WakeAllConditionVariable(&m->conditions[condition]);
}
