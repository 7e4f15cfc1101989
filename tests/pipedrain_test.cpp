/*
 * Tests pipedrain at two levels: the report formatter, parser and clock are called directly, and
 * the built program is run as a child process. In the process tests run_drain spawns the program,
 * lets a callback feed it, waits for it, and only then collects its output and exit status. Where
 * the system calls themselves matter, traced puts strace in front of the program and parse_trace
 * turns the resulting file into lists of reads and writes to check. The process tests judge the
 * report through parse_report, so they lean on the Report tests holding. Parent copies of pipe
 * write ends have to be closed before reading to the end, or the end of input would not arrive.
 */
#include "block_stream.h"
#include "clock.h"
#include "report_line.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// One pair of clock readings in milliseconds, the exact line expected for them with its line
// ending, and the same total as a number for the parser.
struct report_case {
    std::uint32_t start;
    std::uint32_t finish;
    const char* line;
    double total_s;
};

// The fourth and fifth rows have a finish below the start, which stands for a counter that
// wrapped. From 4294967295 to 0 is 1 ms modulo 2^32, hence 0.001000; from 4000000000 to 3999999999
// is 4294967295 ms, the longest span 32 bits can express.
const report_case report_cases[] = {
    {0, 0, "start 0, finish 0, total time 0.000000 sec\r\n", 0.0},
    {0, 31, "start 0, finish 31, total time 0.031000 sec\r\n", 0.031},
    {31, 20031, "start 31, finish 20031, total time 20.000000 sec\r\n", 20.0},
    {4000000000, 3999999999, "start 4000000000, finish 3999999999, total time 4294967.295000 sec\r\n", 4294967.295},
    {4294967295, 0, "start 4294967295, finish 0, total time 0.001000 sec\r\n", 0.001},
    {123, 123456, "start 123, finish 123456, total time 123.333000 sec\r\n", 123.333},
};

TEST(Report, FormatsReadingsAsOneTextLine)
{
    for (const auto& c : report_cases) {
        char line[REPORT_MAX];
        const std::size_t length = format_report(line, c.start, c.finish);
        // The string is built from the returned length, so the comparison covers exactly the bytes
        // reported and does not depend on a terminating zero.
        EXPECT_EQ(std::string(line, length), c.line);
    }
}

// What format_report writes reads back as the same readings and total, whether the
// line keeps its carriage return and line feed, only the line feed, or neither.
TEST(Report, ParsesWhatItFormats)
{
    for (const auto& c : report_cases) {
        char line[REPORT_MAX];
        const std::string written(line, format_report(line, c.start, c.finish));
        // Drops the two characters of the line ending, so the three variants below differ in
        // nothing else.
        const std::string body = written.substr(0, written.size() - 2);
        for (const std::string& text : {written, body + "\n", body}) {
            SCOPED_TRACE(text);
            const std::optional<drain_report> report = parse_report(text);
            ASSERT_TRUE(report.has_value());
            EXPECT_EQ(report->start_ms, c.start);
            EXPECT_EQ(report->finish_ms, c.finish);
            // Exact comparison of doubles works here: a whole number of milliseconds divided by
            // 1000.0 rounds to the same nearest double as the decimal literal in the table.
            EXPECT_EQ(report->total_s, c.total_s);
            // The subtraction is unsigned and wraps, so a start of 4294967295 and a finish of 0
            // give 1 and a total of 0.001.
            EXPECT_EQ(report->total_s, static_cast<std::uint32_t>(c.finish - c.start) / 1000.0);
        }
    }
}

// Anything format_report would not write is refused: a line cut short or run on,
// a field missing, moved or misspelt, a reading that is not one, a total that is not
// the readings' difference or not in its six digits.
TEST(Report, RefusesWhatItDoesNotFormat)
{
    using namespace std::string_literals;
    // Many entries are one step away from a valid line, so each isolates one check. The entry
    // ending in \0 needs the s suffix, because a plain literal would be cut at the zero byte and
    // become a valid line. The readings 4294967296 and 18446744073709551616 are 2^32 and 2^64: a
    // parser that truncated them to 32 bits would get 0, and the total of 0.000000 would then
    // agree.
    const std::string malformed[] = {
        "",
        "\r\n",
        "\n",
        "start 31, finish 20031, total time 20.000000 sec\r",
        "start 31, finish 20031, total time 20.000000 sec\n\r",
        "start 31, finish 20031, total time 20.000000 sec\r\n\r\n",
        "start 31, finish 20031, total time 20.000000 sec\n\n",
        "start 31, finish 20031, total time 20.000000 sec\r\nstart 31, finish 20031, total time 20.000000 sec\r\n",
        "start 31, finish 20031, total time 20.000000 sec\r\nx",
        "start 31, finish 20031, total time 20.000000 sec ",
        "start 31, finish 20031, total time 20.000000 secs",
        "start 31, finish 20031, total time 20.000000 sec\0"s,
        " start 31, finish 20031, total time 20.000000 sec",
        "start 31, finish 20031, total time 20.000000",
        "start 31, finish 20031, total time 20.000000 ",
        "start 31, finish 20031, total time  sec",
        "start 31, finish 20031, total time sec",
        "start 31, finish 20031",
        "start 31, finish 20031, ",
        "start 31, finish , total time 20.000000 sec",
        "start , finish 20031, total time 20.000000 sec",
        "start 31, total time 20.000000 sec",
        "finish 20031, total time 20.000000 sec",
        "start 31",
        "start ",
        "start",
        "finish 20031, start 31, total time 20.000000 sec",
        "Start 31, finish 20031, total time 20.000000 sec",
        "start 31, finish 20031, total time 20.000000 Sec",
        "start 31,finish 20031, total time 20.000000 sec",
        "start  31, finish 20031, total time 20.000000 sec",
        "start 31, finish 20031, total  time 20.000000 sec",
        "start 31, finish 20031, total time 20.000000 sec\t",
        "start 031, finish 20031, total time 20.000000 sec",
        "start 31, finish 020031, total time 20.000000 sec",
        "start +31, finish 20031, total time 20.000000 sec",
        "start -31, finish 20031, total time 20.000062 sec",
        "start 0x1f, finish 20031, total time 20.000000 sec",
        "start 31.0, finish 20031, total time 20.000000 sec",
        "start 4294967296, finish 0, total time 0.000000 sec",
        "start 0, finish 4294967296, total time 0.000000 sec",
        "start 0, finish 18446744073709551616, total time 0.000000 sec",
        "start 31, finish 20031, total time 20.000001 sec",
        "start 31, finish 20031, total time 19.999000 sec",
        "start 31, finish 20031, total time 20.000 sec",
        "start 31, finish 20031, total time 20 sec",
        "start 31, finish 20031, total time 20.0000000 sec",
        "start 31, finish 20031, total time 020.000000 sec",
        "start 31, finish 20031, total time +20.000000 sec",
        "start 31, finish 20031, total time 2e1 sec",
        "start 31, finish 20031, total time -4294947.296000 sec",
        "start 3999999999, finish 4000000000, total time 4294967.295000 sec",
        "start 31, finish 20031, total time nan sec",
        "start 31, finish 20031, total time inf sec",
    };
    for (const std::string& line : malformed) {
        EXPECT_FALSE(parse_report(line).has_value()) << "accepted: \"" << line << "\"";
    }
}

// The scripted counter lives in globals because fake_counter takes no arguments and has nowhere
// else to keep its place. The index is not checked, so a test must supply a value for each call
// the clock makes.
std::uint32_t fake_counts[3];
std::size_t fake_next;
std::uint32_t fake_counter() { return fake_counts[fake_next++]; }

TEST(Report, ClockWrapsWithTheCounter)
{
    // The first value becomes the clock's zero point, and the other two serve the two readings.
    // 4294967031 - 4294967000 gives 31. The counter then wraps: 296 steps to reach 2^32 plus 19735
    // more give 20031.
    fake_counts[0] = 4294967000;
    fake_counts[1] = 4294967031;
    fake_counts[2] = 19735;
    // Starts the script over, so the test also works when it is repeated within one process.
    fake_next = 0;
    const ms_clock clock(fake_counter);
    const std::uint32_t start = clock.reading();
    const std::uint32_t finish = clock.reading();
    char line[REPORT_MAX];
    const std::size_t length = format_report(line, start, finish);
    EXPECT_EQ(std::string(line, length), "start 31, finish 20031, total time 20.000000 sec\r\n");
}

// The elapsed milliseconds of a report line as pipedrain writes it, carriage return
// and line feed included, or -1 if it is not one.
long long report_ms(const std::string& out)
{
    const std::optional<drain_report> report = parse_report(out);
    // parse_report also accepts a bare line feed or no line ending at all, so the full ending has
    // to be checked separately.
    if (!report || !out.ends_with("\r\n"))
        return -1;
    // The difference is reduced to 32 bits before it is widened, so it is correct across a counter
    // wrap and cannot be negative. That leaves -1 free to mean a bad line.
    return static_cast<std::uint32_t>(report->finish_ms - report->start_ms);
}

// The status is the raw wait status, to be taken apart with WIFEXITED and its relatives; -1 means
// the program did not end in time.
struct drain_run {
    int status;
    std::string out;
    std::string err;
};

// For run_drain's out: standard output into a pipe whose contents come back.
constexpr int CAPTURE = -2;

// Run argv (pipedrain, maybe under strace) on in, with out as standard output;
// capture its standard error.
drain_run run_drain(const std::vector<std::string>& argv, int in, int out = CAPTURE,
    const std::function<void()>& meanwhile = {})
{
    // This pipe is made even when the caller supplies its own output. It then has no writer once
    // the parent's end is closed, and out comes back empty.
    pipe_ends captured;
    pipe_ends err;
    const pid_t pid = spawn(argv, {in, out == CAPTURE ? captured.write : out, err.write});
    // The child has its own copies by now. If the parent kept these write ends open, the read_all
    // calls below would wait for an end of input that could not come.
    captured.close_write();
    err.close_write();
    // Runs on this thread while the child is alive, so it can write more than a pipe holds and
    // rely on the child to make room.
    if (meanwhile)
        meanwhile();
    // Wait first, so that a drain that hangs is killed and fails the test; its
    // output is one line, which the pipes hold meanwhile.
    drain_run run{};
    run.status = wait_exit(pid);
    run.out = read_all(captured.read);
    run.err = read_all(err.read);
    return run;
}

// A failed ASSERT in here returns from this helper only; the calling test carries on with its own
// checks.
void expect_success(const drain_run& run)
{
    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    EXPECT_EQ(run.err, "");
    EXPECT_GE(report_ms(run.out), 0) << run.out;
}

TEST(Pipedrain, PairThroughAPipeReportsTheDrainTime)
{
    pipe_ends stream;
    pipe_ends err;
    // Taken before either program starts, so the wall time contains the whole drain and can serve
    // as its upper bound.
    const auto began = std::chrono::steady_clock::now();
    const pid_t fill = spawn({PIPEFILL}, {CLOSED, stream.write, err.write});
    // From here pipefill holds the writing side of the stream, so its exit is what ends the
    // drain's input.
    stream.close_write();
    err.close_write();
    const drain_run run = run_drain({PIPEDRAIN, "ignored", "--arguments"}, stream.read);
    const auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(read_all(err.read), "");
    const int fill_status = wait_exit(fill);
    EXPECT_TRUE(WIFEXITED(fill_status) && WEXITSTATUS(fill_status) == 0);

    expect_success(run);
    const long long ms = report_ms(run.out);
    EXPECT_LE(ms, wall_ms);
    // A deliberately loose lower bound that allows for start-up and scheduling. With a wall time
    // of 2000 ms the report must show at least 750 ms; below 500 ms the bound is negative and has
    // no effect.
    EXPECT_GE(ms, wall_ms / 2 - 250) << "wall " << wall_ms << " ms";
}

// A read(2) of the drain as strace shows it.
struct read_call {
    // The address and size are the raw arguments of the call. The result is the byte count, 0 at
    // the end of the input, or -1 with the errno name in error.
    std::uint64_t buffer;
    std::uint64_t count;
    long long result;
    std::string error;
};

struct drain_trace {
    std::vector<std::string> lines;
    std::vector<read_call> reads; // on descriptor 0
    std::vector<std::string> writes; // on descriptor 1
};

drain_trace parse_trace(const std::string& path)
{
    // Matches the raw form of read, where arguments and results are hexadecimal but a zero result
    // is a plain 0. Group 3 is a positive count, group 4 the zero, group 5 the errno name. For
    // example "read(0, 0x5000, 0x8000) = 0x3e8" is a request for 32768 bytes that got 1000.
    static const std::regex read_line(
        R"(read\(0, 0x([0-9a-f]+), 0x([0-9a-f]+)\) += (?:0x([0-9a-f]+)|(0)|-1 (\w+).*))");
    drain_trace trace{read_lines(path), {}, {}};
    for (const auto& line : trace.lines) {
        std::smatch m;
        if (std::regex_match(line, m, read_line)) {
            // Starts out as a failure with result -1; the branches below replace that for a
            // successful read. An unmatched group 5 converts to an empty string, so error stays
            // empty on success.
            read_call call{std::stoull(m[1], nullptr, 16), std::stoull(m[2], nullptr, 16), -1, m[5]};
            if (m[3].matched)
                call.result = std::stoll(m[3], nullptr, 16);
            else if (m[4].matched)
                call.result = 0;
            trace.reads.push_back(call);
        } else if (line.rfind("write(1,", 0) == 0) {
            trace.writes.push_back(line);
        }
    }
    return trace;
}

std::vector<std::string> traced(const std::string& trace_path)
{
    const std::string strace = find_program("strace");
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_NE(strace, "") << "strace is needed on PATH";
    // raw=read makes strace print the buffer address that parse_trace needs, in place of the data.
    // The trace goes to its own file with -o, so that the program's standard error holds only its
    // own messages. signal=none keeps signal lines out of the trace.
    return {strace, "-qq", "-E", NO_LEAK_CHECK, "-e", "signal=none", "-e", "raw=read", "-o", trace_path, PIPEDRAIN};
}

// Each read fills the one block buffer from where the last one stopped, for the
// rest of the block, until the input ends; the total is the input's length.
void expect_block_reads(const drain_trace& trace, std::uint64_t length)
{
    ASSERT_FALSE(trace.reads.empty());
    // The buffer's address is not known in advance, so the first read defines it and the later
    // ones are measured against it.
    const std::uint64_t block = trace.reads.front().buffer;
    std::uint64_t got = 0;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < trace.reads.size(); ++i) {
        const read_call& call = trace.reads[i];
        // After a read of 1000 bytes into an empty block, the next one has to start at block +
        // 1000 and ask for BLOCK_SIZE - 1000.
        ASSERT_EQ(call.buffer, block + got) << "read " << i;
        ASSERT_EQ(call.count, BLOCK_SIZE - got) << "read " << i;
        // A failed read moves nothing, so got stays as it is and the next read must repeat the
        // same address and count. Only an empty input or an interruption may be retried.
        if (call.result < 0) {
            ASSERT_TRUE(call.error == "EAGAIN" || call.error == "EINTR") << call.error;
            continue;
        }
        if (call.result == 0) {
            EXPECT_EQ(i + 1, trace.reads.size()) << "reads after the end of the input";
            break;
        }
        // Reaching BLOCK_SIZE wraps to 0, so a full block sends the next read back to the start of
        // the buffer. The sum cannot pass BLOCK_SIZE, since the count checked above was what
        // remained of the block.
        got = (got + static_cast<std::uint64_t>(call.result)) % BLOCK_SIZE;
        total += static_cast<std::uint64_t>(call.result);
    }
    EXPECT_EQ(trace.reads.back().result, 0);
    EXPECT_EQ(total, length);
}

enum class carrier { pipe, nonblocking_pipe, terminal };

// The pause is slept before each piece, the first one included.
struct input_case {
    const char* name;
    carrier via;
    std::vector<std::string> pieces;
    std::chrono::milliseconds pause;
};

std::string bytes(std::size_t size, char value) { return std::string(size, value); }

// Makes 60 pieces of 1000 bytes, each filled with its own index, 60000 bytes in all.
std::vector<std::string> small_pieces()
{
    std::vector<std::string> pieces;
    for (int i = 0; i < 60; ++i)
        pieces.push_back(bytes(1000, static_cast<char>(i)));
    return pieces;
}

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of a dump
// of the struct's bytes.
void PrintTo(const input_case& c, std::ostream* os) { *os << c.name; }

class PipedrainInput : public testing::TestWithParam<input_case> {};

TEST_P(PipedrainInput, DrainsEveryByteToTheEnd)
{
    const input_case& c = GetParam();
    // In the terminal case this is 6 + 14 = 20 bytes; the end-of-file character sent later is
    // consumed by the terminal and does not count.
    std::uint64_t length = 0;
    for (const auto& piece : c.pieces)
        length += piece.size();

    int drain_in = -1;
    int feed = -1;
    pipe_ends pipe;
    if (c.via == carrier::terminal) {
        // The feeder writes to the master side and pipedrain reads the slave side, as a program
        // run in a terminal would.
        ASSERT_EQ(openpty(&feed, &drain_in, nullptr, nullptr, nullptr), 0);
    } else {
        drain_in = pipe.read;
        feed = pipe.write;
        if (c.via == carrier::nonblocking_pipe) {
            // Affects only the reading end. The writing end has its own status flags and stays
            // blocking, so the feeder can still wait for room.
            ASSERT_EQ(fcntl(drain_in, F_SETFL, O_NONBLOCK), 0);
        }
    }

    const std::string dir = make_temp_dir();
    const std::string trace_path = dir + "/trace";
    const drain_run run = run_drain(traced(trace_path), drain_in, CAPTURE, [&] {
        for (const auto& piece : c.pieces) {
            // Gives the drain time to empty the input before the next piece, which leads to short
            // reads and, on the non-blocking pipe, to EAGAIN.
            std::this_thread::sleep_for(c.pause);
            write_or_throw(feed, piece.data(), piece.size());
        }
        if (c.via == carrier::terminal) {
            // The terminal's end of input, at the start of a line.
            termios mode{};
            // Asks the terminal which character means end of file rather than assuming one.
            tcgetattr(feed, &mode);
            write_or_throw(feed, &mode.c_cc[VEOF], 1);
        } else {
            // Closing the last writing end is what ends the input; without it the drain would keep
            // waiting for more.
            pipe.close_write();
        }
    });
    // Kept open until the program has ended, because closing the master earlier would hang up the
    // terminal under it.
    if (c.via == carrier::terminal) {
        close(feed);
        close(drain_in);
    }

    expect_success(run);
    const drain_trace trace = parse_trace(trace_path);
    expect_block_reads(trace, length);
    EXPECT_EQ(trace.writes.size(), 1u);
    if (c.via == carrier::nonblocking_pipe) {
        // Makes sure the case exercised what it is for: had data been ready at every read, the
        // waiting path would have gone untested.
        const bool waited = std::any_of(trace.reads.begin(), trace.reads.end(),
            [](const read_call& call) { return call.error == "EAGAIN"; });
        EXPECT_TRUE(waited) << "no read found the pipe empty";
    }
    std::filesystem::remove_all(dir);
}

// The names become part of the test names, so they must be unique and contain only letters, digits
// and underscores. The case with \x1a, \r and \n fills whole blocks with bytes that a text-mode
// reader might translate or take for the end, and expects them all to be counted.
INSTANTIATE_TEST_SUITE_P(Setups, PipedrainInput,
    testing::Values(input_case{"empty", carrier::pipe, {}, 0ms},
        input_case{"one_byte", carrier::pipe, {"x"}, 0ms},
        input_case{"partial_last_block", carrier::pipe, {bytes(3 * BLOCK_SIZE + 1234, 'a')}, 0ms},
        input_case{"exact_blocks", carrier::pipe, {bytes(4 * BLOCK_SIZE, 'b')}, 0ms},
        input_case{"small_pieces_with_pauses", carrier::pipe, small_pieces(), 2ms},
        input_case{"eof_and_return_bytes", carrier::pipe,
            {bytes(BLOCK_SIZE, '\x1a'), bytes(BLOCK_SIZE, '\r'), bytes(BLOCK_SIZE, '\n'), "\x1a\r\n\x1a\r"}, 0ms},
        input_case{"non_blocking", carrier::nonblocking_pipe, small_pieces(), 2ms},
        input_case{"terminal", carrier::terminal, {"hello\n", "a second line\n"}, 20ms}),
    [](const auto& test) { return std::string(test.param.name); });

// On the whole stream: one read a block into the one buffer, one more that gets 0
// bytes, nothing else in between, and the report in a single write.
TEST(Pipedrain, KernelSeesOneReadPerBlock)
{
    const std::string dir = make_temp_dir();
    const std::string trace_path = dir + "/trace";
    pipe_ends stream;
    const pid_t fill = spawn({PIPEFILL}, {CLOSED, stream.write, CLOSED});
    stream.close_write();
    const drain_run run = run_drain(traced(trace_path), stream.read);
    // Gives up the parent's reading end before waiting for pipefill. If the drain stopped early,
    // pipefill then meets a broken pipe instead of blocking on a full one.
    stream.close_read();
    wait_exit(fill);
    expect_success(run);

    const drain_trace trace = parse_trace(trace_path);
    // One read for each block plus the final one that returns 0. A single short read would raise
    // the number and fail here.
    ASSERT_EQ(trace.reads.size(), BLOCK_COUNT + 1u);
    std::size_t whole = 0;
    for (const auto& call : trace.reads)
        whole += call.buffer == trace.reads.front().buffer && call.count == BLOCK_SIZE
            && call.result == BLOCK_SIZE;
    EXPECT_EQ(whole, BLOCK_COUNT);
    EXPECT_EQ(trace.reads.back().result, 0);

    // The search needs no bound, since the trace is already known to contain reads on descriptor
    // 0. The same count keeps the loop after it within the lines.
    std::size_t first = 0;
    while (trace.lines[first].rfind("read(0,", 0) != 0)
        ++first;
    for (std::size_t i = first; i < first + BLOCK_COUNT + 1; ++i)
        ASSERT_EQ(trace.lines[i].rfind("read(0,", 0), 0u) << "inside the drain: " << trace.lines[i];

    ASSERT_EQ(trace.writes.size(), 1u);
    // The captured output gives the size the write must show, both as its argument and as its
    // result. For a 50-byte report the call contains ", 50)" and ends in " = 50", so a partial
    // write would not pass.
    const std::string length = std::to_string(run.out.size());
    const std::string& write = trace.writes.front();
    EXPECT_NE(write.find(", " + length + ")"), std::string::npos) << write;
    EXPECT_EQ(write.substr(write.size() - length.size() - 3), " = " + length) << write;

    // Then standard output closed, so that a failure it still holds is seen, and the end.
    const auto at = std::find(trace.lines.begin(), trace.lines.end(), write);
    // The write, the close and the exit must all be present before at[1] and at[2] are looked at.
    ASSERT_GE(trace.lines.end() - at, 3);
    EXPECT_TRUE(std::regex_match(at[1], std::regex(R"(close\(1\) += 0)"))) << at[1];
    EXPECT_EQ(at[2].rfind("exit_group(0)", 0), 0u) << at[2];
    std::filesystem::remove_all(dir);
}

enum class fault {
    read_reset, stdin_closed, stdin_directory, stdout_closed, dev_full, reader_gone, file_size_limit, poll_fails,
    close_fails
};

// The message is the text after "pipedrain: ", without the line feed; the test adds both and
// compares the whole of standard error.
struct failure_case {
    const char* name;
    fault what;
    const char* message;
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class PipedrainFailure : public testing::TestWithParam<failure_case> {};

// A TCP connection on loopback that delivers some data, then is reset by its peer.
void reset_connection_after_data(int& client, std::thread& peer)
{
    const tcp_connection connection = connect_over_loopback();
    client = connection.client;
    const int server = connection.server;
    // The writing is done on a thread because nothing reads the connection yet, and the data may
    // be more than the socket buffers hold. The descriptor is captured by value, as this function
    // returns while the thread is still running.
    peer = std::thread([server] {
        const std::string data = bytes(100000, 'r');
        write_or_throw(server, data.data(), data.size());
        // Leaves the drain time to take in the data, because a reset can discard what has arrived
        // but has not been read.
        std::this_thread::sleep_for(100ms);
        // Lingering switched on with a timeout of zero makes close send a reset. An ordinary close
        // would look like a normal end of input.
        const linger abort{1, 0};
        setsockopt(server, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(server);
    });
}

TEST_P(PipedrainFailure, SaysWhatFailedAndExitsOne)
{
    const failure_case& c = GetParam();
    // The defaults are a closed input and a captured output, so each case below sets only what
    // differs; stdin_closed needs nothing more.
    int in = CLOSED;
    int out = CAPTURE;
    // SIGXFSZ is at its default in the shell, so a program that kept it would die by it.
    std::vector<std::string> argv{PIPEDRAIN};
    std::thread peer;
    pipe_ends gone;
    switch (c.what) {
    case fault::read_reset:
        reset_connection_after_data(in, peer);
        break;
    case fault::stdin_closed:
        break;
    case fault::stdin_directory:
        in = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        break;
    case fault::stdout_closed:
        in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        out = CLOSED;
        break;
    case fault::dev_full:
        in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        out = open("/dev/full", O_WRONLY | O_CLOEXEC);
        break;
    case fault::reader_gone:
        in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // With no reader left the write raises SIGPIPE, whose default action kills the process.
        // The checks below want a message and status 1 instead.
        gone.close_read();
        out = gone.write;
        break;
    case fault::file_size_limit:
        in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // O_TMPFILE makes a file without a name, so nothing has to be removed afterwards.
        out = open(std::filesystem::temp_directory_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        // The shell receives the program's path as $0 and replaces itself with it through exec.
        // The limit carries over, and the status collected is pipedrain's own.
        argv = {"/bin/sh", "-c", "ulimit -f 0 && exec \"$0\"", PIPEDRAIN};
        break;
    case fault::poll_fails:
        // An empty pipe left non-blocking, so that the read waits in poll.
        in = fcntl(gone.read, F_DUPFD_CLOEXEC, 0);
        fcntl(in, F_SETFL, O_NONBLOCK);
        argv = failing_calls("poll,ppoll", "ENOMEM", argv);
        break;
    case fault::close_fails:
        // What a file system that writes back late says as the last descriptor closes.
        in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        out = open("/dev/null", O_WRONLY | O_CLOEXEC);
        argv = failing_calls("close", "EIO", argv, "/dev/null");
        break;
    }
    // failing_calls returns an empty command when strace cannot be found.
    ASSERT_FALSE(argv.empty()) << "strace is needed on PATH";
    const drain_run run = run_drain(argv, in, out);
    // A std::thread that is still joinable when destroyed terminates the process, so the peer is
    // joined before the assertions below can return.
    if (peer.joinable())
        peer.join();
    if (in >= 0)
        close(in);
    // These are the cases that opened out themselves. In the others it is a marker rather than a
    // descriptor, or belongs to gone.
    if (c.what == fault::dev_full || c.what == fault::file_size_limit || c.what == fault::close_fails)
        close(out);

    ASSERT_NE(run.status, -1) << "pipedrain did not end";
    ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << WTERMSIG(run.status);
    EXPECT_EQ(WEXITSTATUS(run.status), 1);
    EXPECT_EQ(run.err, std::string("pipedrain: ") + c.message + "\n");
    // A failed read must not cost the user the report, so the line is checked as well. After a
    // write error there may be no output to look at.
    const bool read_failed = std::string(c.message).rfind("read error", 0) == 0;
    if (read_failed) {
        EXPECT_GE(report_ms(run.out), 0) << "the report line must still be there: " << run.out;
    }
}

// In close_fails the output is /dev/null, which accepts the write, so the error can come only from
// the close.
INSTANTIATE_TEST_SUITE_P(Setups, PipedrainFailure,
    testing::Values(failure_case{"read_reset", fault::read_reset, "read error: Connection reset by peer"},
        failure_case{"stdin_closed", fault::stdin_closed, "read error: Bad file descriptor"},
        failure_case{"stdin_directory", fault::stdin_directory, "read error: Is a directory"},
        failure_case{"stdout_closed", fault::stdout_closed, "write error: Bad file descriptor"},
        failure_case{"dev_full", fault::dev_full, "write error: No space left on device"},
        failure_case{"reader_gone", fault::reader_gone, "write error: Broken pipe"},
        failure_case{"file_size_limit", fault::file_size_limit, "write error: File too large"},
        failure_case{"poll_fails", fault::poll_fails, "read error: Cannot allocate memory"},
        failure_case{"close_fails", fault::close_fails, "write error: Input/output error"}),
    [](const auto& test) { return std::string(test.param.name); });

// A terminal gets the report as soon as it is complete, ahead of the message about a
// failed read; a pipe gets it as the program ends, after the message.
TEST(Pipedrain, TerminalGetsTheLineAtOnceAPipeAtTheEnd)
{
    for (const bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "terminal" : "pipe");
        const std::string dir = make_temp_dir();
        const std::string trace_path = dir + "/trace";
        int master = -1;
        int slave = -1;
        // Holds both ends for the pipe round. The reading end stays open here, so the report can
        // be written although no one reads it.
        pipe_ends out;
        if (terminal) {
            ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        }
        // Standard input closed: the read fails, and both the report and the message follow.
        const drain_run run = run_drain(traced(trace_path), CLOSED, terminal ? slave : out.write);
        EXPECT_EQ(run.err, "pipedrain: read error: Bad file descriptor\n");
        const std::vector<std::string> lines = read_lines(trace_path);
        // Collects one word for each matching write in trace order, so the comparison below
        // catches a missing or repeated write as well as a wrong order.
        std::string order;
        for (const auto& line : lines) {
            if (line.rfind("write(1, \"start ", 0) == 0)
                order += "report ";
            else if (line.rfind("write(2, \"pipedrain: read error", 0) == 0)
                order += "message ";
        }
        EXPECT_EQ(order, terminal ? "report message " : "message report ");
        if (terminal) {
            close(slave);
            close(master);
        }
        std::filesystem::remove_all(dir);
    }
}

} // namespace
