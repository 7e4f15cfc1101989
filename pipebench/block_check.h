#pragma once

#include <cstddef>
#include <cstdint>

// The stream offset of the first byte of data, which starts at stream offset from,
// that breaks the block rule; from + size if none does.
std::uint64_t first_bad_byte(const unsigned char* data, std::size_t size, std::uint64_t from);

// What reading fd to its end found: the bytes read, and the stream offset of the
// first that breaks the block rule (from + length if none does). Throws
// std::system_error if a read fails.
struct stream_check {
    std::uint64_t length;
    std::uint64_t first_bad;
};
stream_check check_block_stream(int fd, std::uint64_t from = 0);
