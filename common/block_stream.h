#pragma once

#include <cstddef>
#include <cstdint>

// The stream is BLOCK_COUNT blocks of BLOCK_SIZE bytes and nothing else: no header,
// no length; it ends where the writer closes its end.
inline constexpr std::size_t BLOCK_SIZE = 32768;
inline constexpr std::uint32_t BLOCK_COUNT = 102400;
inline constexpr std::uint64_t STREAM_SIZE = std::uint64_t{BLOCK_SIZE} * BLOCK_COUNT;

// Every byte of block k is the low byte of k.
constexpr unsigned char fill_byte(std::uint32_t k)
{
    return static_cast<unsigned char>(k & 0xFF);
}
