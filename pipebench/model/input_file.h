#pragma once

#include <cstddef>
#include <optional>
#include <string>

// A file given as an input (a saved run, a host inventory), read whole within
// bounds: a device or a stream without end is not read to its end, and a FIFO
// whose writer never writes is not waited on for ever.

// How long an input may give nothing before it is given up: as long as an
// output FIFO waits for its reader.
inline constexpr double INPUT_WAIT_S = 10;

// The file's bytes; nullopt with error set ("larger than 1 MiB", "is a
// directory", "nothing came within 10 s", "not whole within 30 s", or the system's word) otherwise.
// How long the whole read may take: a writer that trickles a byte now and
// then never lets the wait above run out.
inline constexpr double INPUT_WHOLE_S = 3 * INPUT_WAIT_S;

std::optional<std::string> read_input(const std::string& path, std::size_t most, std::string& error,
    double wait_s = INPUT_WAIT_S, double whole_s = INPUT_WHOLE_S);

// most in words: "64 MiB".
std::string input_bound_text(std::size_t most);
