#pragma once

#include <cstddef>
#include <cstdint>

// The stream offset of the first byte of data, which starts at stream offset from,
// that breaks the block rule; from + size if none does.
std::uint64_t first_bad_byte(const unsigned char* data, std::size_t size, std::uint64_t from);

// What reading fd, from stream offset from, found. Reading stops at the end of fd,
// after the read that brings the first byte that breaks the block rule, or at the
// first byte past the stream's STREAM_SIZE bytes, so that a carrier that sends
// wrong bytes or too many (cat /dev/zero) is judged at once and not read forever.
//
// length: the bytes read. first_bad: the stream offset of the first byte that
// breaks the block rule, from + length if none does. too_long: a byte came past the
// stream's end; it is then the last byte read, and no byte past the end is judged
// against the block rule. Throws std::system_error if a read fails.
struct stream_check {
    std::uint64_t length;
    std::uint64_t first_bad;
    bool too_long;
};
stream_check check_block_stream(int fd, std::uint64_t from = 0);
