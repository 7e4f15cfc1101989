// blockcheck: read standard input and check it against the block rule.
// Prints one of the verdicts of check_words.h: "ok, exact", "differs at offset N",
// "wrong length: N bytes, not M" for a stream that ended short, or "wrong length:
// more than M bytes, not M"; exit 0 only for the whole stream, exact. It stops
// reading at the first wrong byte or the first byte past the stream, so that an
// endless or wrong carrier is judged at once.

#include "measure/block_check.h"
#include "block_stream.h"
#include "check_words.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <exception>

int main()
{
    try {
        const stream_check seen = check_block_stream(STDIN_FILENO);
        if (seen.first_bad < seen.length) {
            std::printf("%s%" PRIu64 "\n", VERDICT_DIFFERS_AT, seen.first_bad);
            return 1;
        }
        if (seen.too_long) {
            std::printf("%smore than %" PRIu64 " bytes, not %" PRIu64 "\n", VERDICT_WRONG_LENGTH, STREAM_SIZE, STREAM_SIZE);
            return 1;
        }
        if (seen.length != STREAM_SIZE) {
            std::printf("%s%" PRIu64 " bytes, not %" PRIu64 "\n", VERDICT_WRONG_LENGTH, seen.length, STREAM_SIZE);
            return 1;
        }
        std::printf("%s\n", VERDICT_EXACT);
        return std::fflush(stdout) == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "blockcheck: %s\n", e.what());
        return 1;
    }
}
