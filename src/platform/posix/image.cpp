#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/platform.h"

// What the packer grows into the payload section. The linker puts
// .lrodata sections after .bss in a read-only loadable segment of their own,
// the last one of the image and the last one in the file, so the packer can
// extend it in place without moving anything that is mapped. Aligned no
// more than the linker aligns that segment's start, so that nothing pads the
// segment's first bytes.
// AddressSanitizer would put a redzone behind it and align it further.
#if defined(__clang__)
#define MORVEL_NO_REDZONE __attribute__((no_sanitize("address")))
#else
#define MORVEL_NO_REDZONE
#endif
__attribute__((section(".lrodata.morvel"), used, aligned(8)))
MORVEL_NO_REDZONE extern const unsigned char morvel_section_placeholder[64] = {'.', 'm', 'o', 'r', 'v', 'e', 'l', '\0'};

namespace {

// The executable's loadable segments, as its program headers give them.
struct segment_list {
    const unsigned char* start[16];
    std::uint64_t size[16];
    std::size_t count;
    std::uint64_t needed;  // bytes of the file that they map
};

int list_segments(dl_phdr_info* info, std::size_t, void* data) {
    auto* segments = static_cast<segment_list*>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD) continue;
        std::uint64_t end = header.p_offset + header.p_filesz;
        if (end > segments->needed) segments->needed = end;
        if (header.p_filesz < 8 || segments->count == 16) continue;
        segments->start[segments->count] = reinterpret_cast<const unsigned char*>(info->dlpi_addr + header.p_vaddr);
        segments->size[segments->count++] = header.p_filesz;
    }
    // The executable itself comes first; the libraries after it do not count.
    return 1;
}

std::uint64_t own_file_size() {
    int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat status;
    std::uint64_t size = fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    close(fd);
    return size;
}

}  // namespace

const unsigned char* platform_image_section(const char (&name)[8], std::uint64_t* size,
                                            platform_image_shortfall* shortfall) {
    segment_list segments = {};
    dl_iterate_phdr(list_segments, &segments);
    *size = 0;
    *shortfall = {0, 0};
    // A file cut short (an interrupted download) maps pages that have no
    // bytes behind them: reading one would end the process with SIGBUS.
    // Nothing of the segments is read before this.
    std::uint64_t file_size = own_file_size();
    if (file_size != 0 && file_size < segments.needed) {
        *shortfall = {file_size, segments.needed};
        return nullptr;
    }
    for (std::size_t i = 0; i < segments.count; ++i) {
        if (std::memcmp(segments.start[i], name, 8) != 0) continue;
        *size = segments.size[i];
        return segments.start[i];
    }
    return nullptr;
}
