#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

pthread_mutex_t g_slot_lock = PTHREAD_MUTEX_INITIALIZER;
bool (*g_handler)(int) = nullptr;
sigset_t g_event_signals;

int event_for(int signal_number) {
    switch (signal_number) {
        case SIGINT: return platform_event_interrupt;
        case SIGHUP: return platform_event_close;
        default: return platform_event_shutdown;  // SIGTERM
    }
}

// Takes the event signals one by one; after the handler the signal's default
// action ends the process, as the default console handler would.
void* event_thread(void*) {
    for (;;) {
        int signal_number = 0;
        if (sigwait(&g_event_signals, &signal_number) != 0) continue;
        if (g_handler(event_for(signal_number))) continue;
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

void platform_slot_lock() { pthread_mutex_lock(&g_slot_lock); }

void platform_slot_unlock() { pthread_mutex_unlock(&g_slot_lock); }

bool platform_register_event_handler(bool (*handler)(int event)) {
    g_handler = handler;
    sigemptyset(&g_event_signals);
    sigaddset(&g_event_signals, SIGINT);
    sigaddset(&g_event_signals, SIGTERM);
    sigaddset(&g_event_signals, SIGHUP);
    // Blocked here before the thread starts, so every later thread inherits
    // the mask and the signals reach only the event thread.
    if (pthread_sigmask(SIG_BLOCK, &g_event_signals, nullptr) != 0) return false;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    bool started = pthread_create(&thread, &attributes, event_thread, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

// A session's end arrives as SIGHUP or SIGTERM, which the event thread takes.
void platform_watch_session_end() {}
