#pragma once

#include <cstdint>

// A millisecond counter that wraps from 2^32 - 1 to 0.
using ms_counter = std::uint32_t (*)();

// Milliseconds since boot, suspend included, modulo 2^32.
std::uint32_t boot_ms();

// Milliseconds since the clock was made, modulo 2^32.
class ms_clock {
public:
    explicit ms_clock(ms_counter counter = boot_ms) : counter_(counter), zero_(counter()) {}

    std::uint32_t reading() const { return static_cast<std::uint32_t>(counter_() - zero_); }

private:
    ms_counter counter_;
    std::uint32_t zero_;
};
