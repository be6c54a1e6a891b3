// The launcher's entry in a stub: the packer added a section to the stub's
// image that holds the payload and this build's values; both are read in
// place from the mapped image.
#include "common/report.h"
#include "launcher/run.h"
#include "paths/build_values.h"
#include "payload/section.h"
#include "platform/platform.h"

int launcher_main() {
    std::uint64_t size = 0;
    platform_image_shortfall shortfall = {};
    const unsigned char* section = platform_image_section(payload_section_name, &size, &shortfall);
    if (shortfall.needed != 0) report_incomplete_executable(shortfall.file_size, shortfall.needed);
    payload_section contents = {};
    // A stub that was never packed, or a damaged section: no payload to read.
    if (!payload_section_read(section, size, &contents)) report_error("Error, couldn't find attached data header.");
    return run_launcher(contents.blob, contents.blob_size, &contents.values);
}
