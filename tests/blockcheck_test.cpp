#include "block_stream.h"
#include "check_words.h"
#include "support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace {

using namespace std::string_literals;

// The words the README, the manual pages and saved runs show.
TEST(Blockcheck, VerdictsAreTheDocumentedWords)
{
    EXPECT_STREQ(VERDICT_EXACT, "ok, exact");
    EXPECT_STREQ(VERDICT_DIFFERS_AT, "differs at offset ");
    EXPECT_STREQ(VERDICT_WRONG_LENGTH, "wrong length: ");
}

struct check_case {
    const char* name;
    std::uint64_t length;
    std::uint64_t corrupt_at; // the offset of a changed byte, or length for none
    std::string verdict;
    int status;
};

void PrintTo(const check_case& c, std::ostream* os) { *os << c.name; }

class Blockcheck : public testing::TestWithParam<check_case> {};

// The checker the harness trusts must tell a whole stream from a short or a wrong one.
TEST_P(Blockcheck, TellsWhatArrived)
{
    const check_case& c = GetParam();
    pipe_ends in;
    pipe_ends out;
    const pid_t pid = spawn({BLOCKCHECK}, {in.read, out.write, STDERR_FILENO});
    in.close_read();
    out.close_write();
    std::thread feeder([&] {
        static unsigned char block[BLOCK_SIZE];
        for (std::uint64_t offset = 0; offset < c.length; offset += BLOCK_SIZE) {
            const auto k = static_cast<std::uint32_t>(offset / BLOCK_SIZE);
            std::memset(block, fill_byte(k), BLOCK_SIZE);
            if (c.corrupt_at >= offset && c.corrupt_at < offset + BLOCK_SIZE)
                block[c.corrupt_at - offset] ^= 0x40;
            write_or_throw(in.write, block, std::min<std::uint64_t>(BLOCK_SIZE, c.length - offset));
        }
        in.close_write();
    });
    const std::string verdict = read_all(out.read);
    feeder.join();
    const int status = wait_exit(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_EQ(verdict, c.verdict);
}

INSTANTIATE_TEST_SUITE_P(Streams, Blockcheck,
    testing::Values(check_case{"whole", STREAM_SIZE, STREAM_SIZE, VERDICT_EXACT + "\n"s, 0},
        check_case{"empty", 0, 0, VERDICT_WRONG_LENGTH + "0 bytes, not 3355443200\n"s, 1},
        check_case{"truncated_mid_block", 1000000, 1000000, VERDICT_WRONG_LENGTH + "1000000 bytes, not 3355443200\n"s, 1},
        check_case{"one_byte_wrong", 5 * BLOCK_SIZE, 2 * BLOCK_SIZE + 7, VERDICT_DIFFERS_AT + "65543\n"s, 1},
        check_case{"last_byte_wrong", STREAM_SIZE, STREAM_SIZE - 1, VERDICT_DIFFERS_AT + "3355443199\n"s, 1},
        check_case{"one_block_too_many", STREAM_SIZE + BLOCK_SIZE, STREAM_SIZE + BLOCK_SIZE,
            VERDICT_WRONG_LENGTH + "3355475968 bytes, not 3355443200\n"s, 1}),
    [](const auto& test) { return std::string(test.param.name); });

} // namespace
