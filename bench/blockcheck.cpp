// blockcheck: read standard input to its end and check it against the block rule.
// Prints "LENGTH FIRST_BAD" (FIRST_BAD is LENGTH when every byte is right); exit 0
// only for the whole stream, exact.

#include "block_check.h"
#include "block_stream.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <exception>

int main()
{
    try {
        const stream_check seen = check_block_stream(STDIN_FILENO);
        std::printf("%" PRIu64 " %" PRIu64 "\n", seen.length, seen.first_bad);
        return seen.length == STREAM_SIZE && seen.first_bad == STREAM_SIZE ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "blockcheck: %s\n", e.what());
        return 1;
    }
}
