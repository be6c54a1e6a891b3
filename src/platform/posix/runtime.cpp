// The few pieces of the C++ runtime that the POSIX layer's standard strings
// and vectors call, defined here for the stub alone. With them the launcher
// needs no C++ runtime library when it starts: loading and relocating
// libstdc++ (and the libm and libgcc_s it brings) cost each of the two
// processes of every start about a quarter of a millisecond.
//
// The containers hold paths and names, bounded by the launcher's own limits;
// one that cannot grow is an internal limit, which ends the run as the
// others do. The unit tests link the ordinary runtime instead.
#include <cstdlib>
#include <new>

#include "platform/terminate.h"

void* operator new(std::size_t size) {
    void* memory = std::malloc(size != 0 ? size : 1);
    if (memory == nullptr) terminate_run();
    return memory;
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size != 0 ? size : 1); }

void operator delete(void* memory) noexcept { std::free(memory); }

void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

// What the standard headers call where a container would throw; the launcher
// is built without exceptions.
namespace std {

const nothrow_t nothrow{};

void __throw_length_error(const char*) { terminate_run(); }
void __throw_bad_alloc() { terminate_run(); }
void __throw_system_error(int) { terminate_run(); }
void __throw_out_of_range_fmt(const char*, ...) { terminate_run(); }
void __throw_logic_error(const char*) { terminate_run(); }

}  // namespace std
