#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <initializer_list>

#include "platform/platform.h"
#include "platform/posix/posix_signals.h"

namespace {

// Global because the seam's lock calls name no lock: the event handler takes
// it too, and the system calls that with the event alone.
pthread_mutex_t g_slot_lock = PTHREAD_MUTEX_INITIALIZER;
// Global: what the process was started with, read by the seam's calls that
// register the handler and spawn the child, which are given no context.
sigset_t g_ignored_at_start;
// The signal the event thread is handling, and whether the child has it
// already; read by posix_signal_to_forward from within the handler, which is
// given the event alone (global for that reason).
int g_current_signal = 0;
bool g_current_reached_group = false;

// What the event thread waits for and whom it tells, handed to it at its
// start.
struct event_watch {
    bool (*handler)(int event);
    sigset_t signals;
};

int event_for(int signal_number) {
    switch (signal_number) {
        case SIGINT: return platform_event_interrupt;
        case SIGHUP: return platform_event_close;
        default: return platform_event_shutdown;  // SIGTERM
    }
}

// Takes the event signals one by one; after the handler the signal's default
// action ends the process, as the default console handler would.
void* event_thread(void* context) {
    const auto* watch = static_cast<const event_watch*>(context);
    for (;;) {
        siginfo_t info;
        int signal_number = sigwaitinfo(&watch->signals, &info);
        if (signal_number <= 0) continue;
        g_current_signal = signal_number;
        // The terminal (and the kernel at hang-up) signals the whole
        // foreground group, the child included; a kill() names one process.
        g_current_reached_group = info.si_code == SI_KERNEL;
        if (watch->handler(event_for(signal_number))) continue;
        signal(signal_number, SIG_DFL);
        sigset_t just_this;
        sigemptyset(&just_this);
        sigaddset(&just_this, signal_number);
        pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
        raise(signal_number);
        _exit(128 + signal_number);
    }
}

}  // namespace

void posix_record_start_signals() {
    sigemptyset(&g_ignored_at_start);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action;
        if (sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
            sigaddset(&g_ignored_at_start, signal_number);
        }
    }
}

bool posix_ignored_at_start(int signal_number) { return sigismember(&g_ignored_at_start, signal_number) == 1; }

int posix_signal_to_forward(int event) {
    if (g_current_signal == 0 || event_for(g_current_signal) != event || g_current_reached_group) return 0;
    return g_current_signal;
}

void platform_slot_lock() { pthread_mutex_lock(&g_slot_lock); }

void platform_slot_unlock() { pthread_mutex_unlock(&g_slot_lock); }

bool platform_register_event_handler(bool (*handler)(int event)) {
    // One per process, read by the thread until the process ends.
    static event_watch watch;
    watch.handler = handler;
    sigemptyset(&watch.signals);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        if (!posix_ignored_at_start(signal_number)) sigaddset(&watch.signals, signal_number);
    }
    // Blocked here before the thread starts, so every later thread inherits
    // the mask and the signals reach only the event thread.
    if (pthread_sigmask(SIG_BLOCK, &watch.signals, nullptr) != 0) return false;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    bool started = pthread_create(&thread, &attributes, event_thread, &watch) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

// A session's end arrives as SIGHUP or SIGTERM, which the event thread takes.
void platform_watch_session_end() {}
