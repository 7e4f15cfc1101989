// blockcheck: read standard input to its end and check it against the block rule.
// Prints "ok, exact", "differs at offset N" or "wrong length: N bytes, not M";
// exit 0 only for the whole stream, exact.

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
        if (seen.first_bad < seen.length) {
            std::printf("differs at offset %" PRIu64 "\n", seen.first_bad);
            return 1;
        }
        if (seen.length != STREAM_SIZE) {
            std::printf("wrong length: %" PRIu64 " bytes, not %" PRIu64 "\n", seen.length, STREAM_SIZE);
            return 1;
        }
        std::printf("ok, exact\n");
        return std::fflush(stdout) == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "blockcheck: %s\n", e.what());
        return 1;
    }
}
