// A process for the event handler to wait for: sleeps, then exits.
//   sleeper MILLISECONDS STATUS
#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 3) return 100;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(argv[1], nullptr, 10)));
    return static_cast<int>(std::strtol(argv[2], nullptr, 10));
}
