#include <link.h>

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

struct section_search {
    const char* name;
    const unsigned char* start;
    std::uint64_t size;
};

int search_executable(dl_phdr_info* info, std::size_t, void* data) {
    auto* search = static_cast<section_search*>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD || header.p_filesz < 8) continue;
        const auto* start = reinterpret_cast<const unsigned char*>(info->dlpi_addr + header.p_vaddr);
        if (std::memcmp(start, search->name, 8) != 0) continue;
        search->start = start;
        search->size = header.p_filesz;
        break;
    }
    // The executable itself comes first; the libraries after it do not count.
    return 1;
}

}  // namespace

const unsigned char* platform_image_section(const char (&name)[8], std::uint64_t* size) {
    section_search search = {name, nullptr, 0};
    dl_iterate_phdr(search_executable, &search);
    *size = search.size;
    return search.start;
}
