#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

// splitmix64 and Box-Muller: the same draws with every compiler and library,
// where std::normal_distribution may differ, so that a simulation's shares
// are the same everywhere.
class draws {
public:
    explicit draws(std::uint64_t seed) : state_(seed) {}

    double uniform() // in (0, 1)
    {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        return (static_cast<double>(z >> 11) + 0.5) / 9007199254740992.0;
    }

    double normal()
    {
        const double radius = std::sqrt(-2 * std::log(uniform()));
        return radius * std::cos(2 * std::acos(-1.0) * uniform());
    }

    std::size_t between(std::size_t low, std::size_t high) // inclusive
    {
        return low + static_cast<std::size_t>(uniform() * static_cast<double>(high - low + 1));
    }

private:
    std::uint64_t state_;
};
