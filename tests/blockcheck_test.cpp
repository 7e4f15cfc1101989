#include "block_stream.h"
#include "check_words.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>
#include <system_error>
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
    // The checker stops at a wrong byte or one too many, and the rest of the feed
    // then meets a closed pipe.
    const auto before = std::signal(SIGPIPE, SIG_IGN);
    std::thread feeder([&] {
        static unsigned char block[BLOCK_SIZE];
        try {
            for (std::uint64_t offset = 0; offset < c.length; offset += BLOCK_SIZE) {
                const auto k = static_cast<std::uint32_t>(offset / BLOCK_SIZE);
                std::memset(block, fill_byte(k), BLOCK_SIZE);
                if (c.corrupt_at >= offset && c.corrupt_at < offset + BLOCK_SIZE)
                    block[c.corrupt_at - offset] ^= 0x40;
                write_or_throw(in.write, block, std::min<std::uint64_t>(BLOCK_SIZE, c.length - offset));
            }
        } catch (const std::system_error& e) {
            if (e.code() != std::errc::broken_pipe)
                throw;
        }
        in.close_write();
    });
    const std::string verdict = read_all(out.read);
    feeder.join();
    std::signal(SIGPIPE, before);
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
        check_case{"one_byte_too_many", STREAM_SIZE + 1, STREAM_SIZE + 1,
            VERDICT_WRONG_LENGTH + "more than 3355443200 bytes, not 3355443200\n"s, 1},
        check_case{"one_block_too_many", STREAM_SIZE + BLOCK_SIZE, STREAM_SIZE + BLOCK_SIZE,
            VERDICT_WRONG_LENGTH + "more than 3355443200 bytes, not 3355443200\n"s, 1},
        // A wrong byte past the end is a length fault, not a content one.
        check_case{"wrong_byte_past_the_end", STREAM_SIZE + BLOCK_SIZE, STREAM_SIZE + 5,
            VERDICT_WRONG_LENGTH + "more than 3355443200 bytes, not 3355443200\n"s, 1}),
    [](const auto& test) { return std::string(test.param.name); });

struct endless_outcome {
    int status; // blockcheck's wait status, -1 if it did not end in time
    std::string verdict;
};

// blockcheck fed by /bin/sh -c script [arg], which never ends of itself: only a
// checker that stops reading ends, and the feeder then dies of the closed pipe.
endless_outcome check_endless(const std::string& script, const std::string& arg = "sh")
{
    pipe_ends stream;
    pipe_ends out;
    const pid_t feeder = spawn({"/bin/sh", "-c", script, arg}, {CLOSED, stream.write, STDERR_FILENO});
    const pid_t checker = spawn({BLOCKCHECK}, {stream.read, out.write, STDERR_FILENO});
    stream.close_read();
    stream.close_write();
    out.close_write();
    const int status = wait_exit(checker, std::chrono::seconds(60));
    const std::string verdict = status == -1 ? "" : read_all(out.read);
    // Only if the closed pipe has not ended it already.
    kill(feeder, SIGKILL);
    wait_exit(feeder, std::chrono::seconds(10));
    return {status, verdict};
}

TEST(Blockcheck, EndlessZerosAreJudgedAtOnce)
{
    const auto start = std::chrono::steady_clock::now();
    const endless_outcome r = check_endless("exec cat /dev/zero");
    ASSERT_NE(r.status, -1) << "blockcheck read /dev/zero for a minute";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    // Block 0 is zeros, as the rule says; block 1 should be ones.
    EXPECT_EQ(r.verdict, VERDICT_DIFFERS_AT + "32768\n"s);
}

TEST(Blockcheck, AStreamThatGoesOnPastItsEndIsJudgedThere)
{
    // The whole stream, then zeros without end: every byte of block 102400 would be
    // zero by the rule, so only the length tells it.
    const endless_outcome r = check_endless("\"$0\" && exec cat /dev/zero", PIPEFILL);
    ASSERT_NE(r.status, -1) << "blockcheck read past the stream's end for a minute";
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    EXPECT_EQ(r.verdict, VERDICT_WRONG_LENGTH + "more than 3355443200 bytes, not 3355443200\n"s);
}

// check_block_stream on a pipe whose writer stays open: it must return without
// waiting for the end of the pipe.
stream_check check_without_end(int fd, std::uint64_t from, int writer)
{
    auto checked = std::async(std::launch::async, [&] { return check_block_stream(fd, from); });
    if (checked.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        close(writer); // lets the check end, so that the test fails rather than hangs
        ADD_FAILURE() << "the check waited for the end of the pipe";
    }
    return checked.get();
}

TEST(Blockcheck, CheckStopsAtTheFirstWrongByte)
{
    pipe_ends stream;
    unsigned char data[BLOCK_SIZE + 100];
    std::memset(data, fill_byte(0), BLOCK_SIZE);
    std::memset(data + BLOCK_SIZE, fill_byte(1), 100);
    data[BLOCK_SIZE + 7] = 9;
    write_or_throw(stream.write, data, sizeof data);
    const stream_check seen = check_without_end(stream.read, 0, stream.write);
    EXPECT_EQ(seen.first_bad, BLOCK_SIZE + 7);
    EXPECT_FALSE(seen.too_long);
}

TEST(Blockcheck, CheckReadsOneBytePastTheEndAndNoMore)
{
    pipe_ends stream;
    // The stream's last 10 bytes, then 5 more.
    const unsigned char last = fill_byte(BLOCK_COUNT - 1);
    const unsigned char data[15] = {last, last, last, last, last, last, last, last, last, last, 0, 0, 0, 0, 0};
    write_or_throw(stream.write, data, sizeof data);
    const stream_check seen = check_without_end(stream.read, STREAM_SIZE - 10, stream.write);
    EXPECT_EQ(seen.length, 11u);
    EXPECT_EQ(seen.first_bad, STREAM_SIZE + 1);
    EXPECT_TRUE(seen.too_long);
    // The other 4 are still in the pipe.
    ASSERT_EQ(fcntl(stream.read, F_SETFL, O_NONBLOCK), 0);
    unsigned char rest[16];
    EXPECT_EQ(read(stream.read, rest, sizeof rest), 4);
}

TEST(Blockcheck, CheckOfAStreamThatEndsAtItsEndIsNotTooLong)
{
    pipe_ends stream;
    const unsigned char last = fill_byte(BLOCK_COUNT - 1);
    const unsigned char data[10] = {last, last, last, last, last, last, last, last, last, last};
    write_or_throw(stream.write, data, sizeof data);
    stream.close_write();
    const stream_check seen = check_block_stream(stream.read, STREAM_SIZE - 10);
    EXPECT_EQ(seen.length, 10u);
    EXPECT_EQ(seen.first_bad, STREAM_SIZE);
    EXPECT_FALSE(seen.too_long);
}

} // namespace
