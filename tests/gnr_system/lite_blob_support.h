// Helpers the lite-variant tests share for making blobs in the older forms.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace kztest {

// Rewrites the level at off and every level reachable from it into the older
// form whose offsets count from the blob's start.
inline void ToAbsolute(std::vector<unsigned char>& b, uint64_t off)
{
    ASSERT_EQ(11, b[off]);
    const uint64_t h = 2 + 2 * (uint64_t)b[off + 1];
    uint32_t k;
    uint64_t x;
    std::memcpy(&k, &b[off + h], 4);
    std::memcpy(&x, &b[off + h + 4], 8);
    for (uint32_t i = 0; i < k; ++i) {
        uint64_t e;
        std::memcpy(&e, &b[off + x + 8 * i], 8);
        if (b[off + e] == 11) ToAbsolute(b, off + e);
        e += off;
        std::memcpy(&b[off + x + 8 * i], &e, 8);
    }
    x += off;
    std::memcpy(&b[off + h + 4], &x, 8);
    b[off] = 10;
}

}  // namespace kztest
