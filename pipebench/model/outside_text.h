#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Text from outside the harness (what a child or a far host wrote, a command
// line, a file) as a message shows it, and as a number is read from it.

// Such text made safe to show on one line and bounded: control bytes and
// bytes outside ASCII become '?', line ends "; ", and past most characters it
// is cut, saying how much there was.
std::string excerpt(const std::string& text, std::size_t most = 300);

// The whole of text as a whole number from low to high, or a message.
std::optional<long long> parse_whole(const std::string& text, long long low, long long high, std::string& error);

// Whether text is all printable ASCII: no control byte, nothing beyond.
bool printable(const std::string& text);
