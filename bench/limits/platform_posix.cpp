/*
 * Makes directories and writes files straight through POSIX calls; write_file turns a failing
 * call's errno into a message that names the path.
 */
#include "platform.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bench {

bool make_directory(const std::string& utf8_path) { return ::mkdir(utf8_path.c_str(), 0755) == 0 || errno == EEXIST; }

bool write_file(const std::string& utf8_path, const unsigned char* data, std::size_t size, std::size_t piece,
                std::string& error) {
    int fd = ::open(utf8_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = utf8_path + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    // Pieces of 32768 turn 70000 bytes into writes of 32768, 32768 and 4464; piece must be above
    // zero, or done would never advance.
    while (done < size) {
        std::size_t want = size - done < piece ? size - done : piece;
        ssize_t n = ::write(fd, data + done, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = utf8_path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close.
    if (::close(fd) != 0) {
        error = utf8_path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace bench
