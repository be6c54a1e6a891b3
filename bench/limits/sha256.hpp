// Plain SHA-256, so a tree's hash can be checked against sha256sum.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

class sha256_hasher {
public:
    sha256_hasher();
    void update(const void* data, std::size_t size);
    std::string hex();  // finishes the hash; call once

private:
    void block(const unsigned char* p);
    std::array<std::uint32_t, 8> h_;
    unsigned char buffer_[64];
    std::size_t used_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace bench
