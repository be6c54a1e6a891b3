// delete_test_tree for a build of the packer without the launcher.
#include "support/test_files.h"

#include <system_error>

void delete_test_tree(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}
