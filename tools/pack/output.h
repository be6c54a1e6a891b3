// Where the packer writes: the checks on an output path made before any
// work, and the temporaries beside it.
#pragma once

#include "pack.h"

#include <filesystem>
#include <string>
#include <vector>

namespace morvel::pack {

// A file the output must not be (the stub, a given blob, the icon), with what
// it is called in the message.
struct output_input {
    std::filesystem::path path;
    const char* what;
};

// Refuses, before anything is compressed, an output that names a directory,
// lies in a folder that does not exist, lies inside the application directory
// (when app_dir is not empty) or is one of the inputs. Throws pack_error naming
// the output as the user gave it. Then removes what killed packers left beside
// it (see temporary_beside).
void check_output(const std::filesystem::path& output, const std::filesystem::path& app_dir,
                  const std::vector<output_input>& inputs);

// A new name for a temporary beside the output, hidden where a leading dot
// hides: ".NAME.PID-XXXXXXXXXXXXXXXX.morvel-tmp" (NAME the output's name,
// PID this process, sixteen random hex digits). A temporary's own
// temporaries take the same NAME.
std::filesystem::path temporary_beside(const std::filesystem::path& output);

// Removes the temporaries of the output whose process has ended: a packer
// killed outright (no handler runs) leaves its temporary, and the next run
// with the same output takes it away. Those of running packers are kept.
void remove_stale_temporaries(const std::filesystem::path& output);

}  // namespace morvel::pack
