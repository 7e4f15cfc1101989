/*
 * Reads the boot clock in 64-bit milliseconds, then keeps the low 32 bits.
 */
#include "clock.h"

#include <time.h>

std::uint32_t boot_ms()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000
        + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
    return static_cast<std::uint32_t>(ms);
}
