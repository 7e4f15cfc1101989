// pipebench compare on saved runs, through the program: what it refuses, what
// it says first when a comparison is weaker than it looks, and a gate whose
// pattern matches nothing. No stream moves: the runs are files.

#include "model/input_file.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

const std::string VIEWS = VIEWS_DIR;

struct outcome {
    int status;
    std::string out;
    std::string err;
};

outcome compare(const std::vector<std::string>& args)
{
    const std::string dir = make_temp_dir();
    std::vector<std::string> argv{"/bin/sh", "-c", "COLUMNS=10000 exec \"$@\" >'" + dir + "/out' 2>'" + dir + "/err'", "sh",
        PIPEBENCH, "compare"};
    argv.insert(argv.end(), args.begin(), args.end());
    const int status = wait_exit(spawn(argv, {CLOSED, 1, 2}), std::chrono::seconds(60));
    outcome o{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(dir + "/out"), slurp(dir + "/err")};
    fs::remove_all(dir);
    return o;
}

TEST(Compare, WhatMakesAComparisonWeakIsSaidFirst)
{
    const std::string run = VIEWS + "/run.json";
    const std::string after = VIEWS + "/run-after.json";
    const std::string matrix = VIEWS + "/matrix.out.json";
    const std::string dir = make_temp_dir();
    const std::string linked = dir + "/linked.json";
    fs::create_hard_link(run, linked);
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{run, run}, "read with care:\n  the same run stands on both sides: " + run + "\n"},
        {{run, after, "--", linked}, "  the same run stands on both sides: " + run + " and " + linked + "\n"},
        {{run, matrix}, "  a matrix (" + matrix + ") beside a run (" + run + "): only the figures both have are compared\n"},
    };
    for (const auto& c : cases) {
        const outcome o = compare(c.args);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out.find("baseline: "), 0u) << o.out;
        const std::size_t said = o.out.find(c.said);
        EXPECT_NE(said, std::string::npos) << o.out;
        // Before any row of figures.
        EXPECT_LT(said, o.out.find(" against the baseline:")) << o.out;
    }
    const outcome fine = compare({run, after});
    EXPECT_EQ(fine.out.find("read with care"), std::string::npos) << fine.out;
    fs::remove_all(dir);
}

// One run given again (by name, by a hard link, by a copy, through /dev/stdin)
// is one run: three of it a side would shrink the interval to nothing and call
// a difference that one run a side cannot tell.
TEST(Compare, ARunGivenAgainCountsOnce)
{
    const std::string run = VIEWS + "/run.json";
    const std::string after = VIEWS + "/run-after.json";
    const std::string dir = make_temp_dir();
    fs::create_hard_link(after, dir + "/linked.json");
    fs::copy_file(run, dir + "/copy.json");
    std::string redated = slurp(run);
    redated.replace(redated.find("2026-12-24T09:00:00Z"), 20, "2026-12-24T11:00:00Z");
    std::ofstream(dir + "/redated.json") << redated;
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> said;
    } cases[] = {
        {{run, dir + "/redated.json", "--", after, after},
            {"  " + dir + "/redated.json is the run of " + run + " again on one side: counted once\n"}},
        {{run, run, run, "--", after, after, after},
            {"  " + run + " is given twice on one side: counted once\n",
                "  " + after + " is given twice on one side: counted once\n"}},
        {{run, dir + "/copy.json", "--", after, dir + "/linked.json"},
            {"  " + dir + "/copy.json is the run of " + run + " again on one side: counted once\n",
                "  " + dir + "/linked.json is the run of " + after + " again on one side: counted once\n"}},
        {{run, dir + "/copy.json"}, {"  the same run stands on both sides: " + run + " and " + dir + "/copy.json\n"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--fail-if-slower", "5"});
        const outcome o = compare(args);
        EXPECT_EQ(o.status, 0) << o.out << o.err;
        for (const std::string& line : c.said)
            EXPECT_NE(o.out.find(line), std::string::npos) << line << "\n" << o.out;
    }
    const outcome once = compare({run, run, "--", after, after});
    EXPECT_NE(once.out.find("not told by one run a side"), std::string::npos) << once.out;
    // The same run through a pipe on standard input is known by what it holds.
    const std::string piped = dir + "/piped";
    const int status = wait_exit(spawn({"/bin/sh", "-c", "exec <\"$1\"; cat | \"$2\" compare \"$1\" /dev/stdin >\"$3\" 2>&1",
                                           "sh", run, PIPEBENCH, piped},
                                     {CLOSED, 1, 2}),
        std::chrono::seconds(60));
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << slurp(piped);
    EXPECT_NE(slurp(piped).find("  the same run stands on both sides: " + run + " and /dev/stdin\n"), std::string::npos)
        << slurp(piped);
    fs::remove_all(dir);
}

// A figure whose values are none is not compared, and a gate that could not
// judge it does not say it judged every row.
TEST(Compare, AFigureWithNoValuesIsNotJudged)
{
    const std::string dir = make_temp_dir();
    std::string later = slurp(VIEWS + "/run.json");
    later.replace(later.find("2026-12-24T09:00:00Z"), 20, "2026-12-24T10:00:00Z");
    const std::size_t figure = later.find("\"name\": \"pipefill | pipedrain: drain time\"");
    const std::size_t values = later.find("\"values\": [", figure) + 11;
    later.replace(values, later.find(']', values) - values, "");
    std::ofstream(dir + "/empty.json") << later;
    const outcome o = compare({VIEWS + "/run.json", dir + "/empty.json", "--fail-if-slower", "5", "--fail-if-unjudged"});
    EXPECT_EQ(o.status, 3) << o.out << o.err;
    EXPECT_NE(o.out.find("  not judged: pipefill | pipedrain: drain time: no rounds to compare\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("judged every row"), std::string::npos) << o.out;
    fs::remove_all(dir);
}

TEST(Compare, InputsThatAreNotSavedRunsAreRefused)
{
    const std::string dir = make_temp_dir();
    std::string later = slurp(VIEWS + "/run.json");
    later.replace(later.find("\"format\": 1"), 11, "\"format\": 3");
    std::ofstream(dir + "/later.json") << later;
    std::string twice = slurp(VIEWS + "/run.json");
    twice.replace(twice.find("\"format\": 1"), 11, "\"format\": 1, \"format\": 2");
    std::ofstream(dir + "/twice.json") << twice;
    // A FIFO whose writer holds it open and never writes.
    ASSERT_EQ(mkfifo((dir + "/silent").c_str(), 0600), 0);
    const int writer = open((dir + "/silent").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const struct {
        std::string file;
        std::string err;
    } cases[] = {
        {"/dev/zero", "pipebench: compare: /dev/zero: larger than 64 MiB: not a saved run\n"},
        {dir, "pipebench: compare: " + dir + ": is a directory\n"},
        {dir + "/silent", "pipebench: compare: " + dir + "/silent: nothing came within 10 s\n"},
        {dir + "/twice.json", "pipebench: compare: " + dir + "/twice.json: not a saved run: the key \"format\" twice in one object\n"},
        {dir + "/later.json", "pipebench: compare: " + dir + "/later.json: format 3: this version reads formats 1 to 2\n"},
    };
    for (const auto& c : cases) {
        const outcome o = compare({VIEWS + "/run.json", c.file});
        EXPECT_EQ(o.status, 1) << c.file;
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
    }
    close(writer);
    fs::remove_all(dir);
}

// A writer that trickles a byte now and then holds the read no longer than
// its whole limit, though the wait for each byte never runs out.
TEST(Compare, AnInputThatTricklesIsGivenUp)
{
    const std::string dir = make_temp_dir();
    const std::string fifo = dir + "/trickle";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done) {
            if (write(writer, "{", 1) != 1)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    std::string error;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(read_input(fifo, 1 << 20, error, 1, 2));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    done = true;
    trickle.join();
    EXPECT_EQ(error, "not whole within 2 s");
    close(writer);
    fs::remove_all(dir);
}

TEST(Compare, AGatePatternThatMatchesNothingIsAMistake)
{
    const std::string run = VIEWS + "/run.json";
    const std::string after = VIEWS + "/run-after.json";
    const outcome typo = compare({run, "--", after, "--fail-if-slower", "5%", "--only", "pipefill | pipedrian"});
    EXPECT_EQ(typo.status, 2) << typo.out << typo.err;
    EXPECT_EQ(typo.err.rfind("pipebench: compare: --only pipefill | pipedrian: no time or throughput of the runs"
                             " compared holds it\n",
                  0),
        0u)
        << typo.err;
    const outcome alone = compare({run, after, "--only", "pipefill"});
    EXPECT_EQ(alone.status, 2);
    EXPECT_EQ(alone.err.rfind("pipebench: --only: says what --fail-if-slower judges, and it is not given\n", 0), 0u)
        << alone.err;
    const outcome right = compare({run, "--", after, "--fail-if-slower", "5%", "--only", "pipefill | pipedrain"});
    EXPECT_NE(right.status, 2) << right.err;
    EXPECT_NE(right.out.find("gate (--fail-if-slower 5%, --only pipefill | pipedrain):"), std::string::npos) << right.out;
}

// Runs a side taken one block after the other: the drift between the blocks
// falls on one side, and is said; alternated, it is not.
TEST(Compare, SidesTakenInBlocksOfTimeAreSaid)
{
    const std::string dir = make_temp_dir();
    const std::string run = slurp(VIEWS + "/run.json");
    const std::string date = "\"date\": \"2026-12-24T09:00:00Z\"";
    ASSERT_NE(run.find(date), std::string::npos);
    // Each a run of its own: a value of its own too, or it is a copy redated.
    int own = 0;
    const auto saved = [&](const std::string& name, const std::string& when) {
        std::string text = run;
        text.replace(text.find(date), date.size(), "\"date\": \"" + when + "\"");
        text.replace(text.find("1.006,"), 6, "1.00" + std::to_string(++own) + ",");
        std::ofstream(dir + "/" + name) << text;
        return dir + "/" + name;
    };
    const std::string a1 = saved("a1.json", "2026-12-24T10:00:00Z"), a2 = saved("a2.json", "2026-12-24T10:05:00Z");
    const std::string b1 = saved("b1.json", "2026-12-24T11:00:00Z"), b2 = saved("b2.json", "2026-12-24T11:05:00Z");
    const std::string c1 = saved("c1.json", "2026-12-24T10:02:00Z"), c2 = saved("c2.json", "2026-12-24T10:07:00Z");
    const outcome blocks = compare({a1, a2, "--", b1, b2});
    EXPECT_EQ(blocks.status, 0) << blocks.err;
    EXPECT_NE(blocks.out.find("  each side's runs were taken in one block of time (" + a1 + " + " + a2
                  + ": 2026-12-24T10:00:00Z to 2026-12-24T10:05:00Z; " + b1 + " + " + b2
                  + ": 2026-12-24T11:00:00Z to 2026-12-24T11:05:00Z): a drift of the machine between the blocks is"
                    " taken for a change"),
        std::string::npos)
        << blocks.out;
    const outcome alternated = compare({a1, a2, "--", c1, c2});
    EXPECT_EQ(alternated.out.find("one block of time"), std::string::npos) << alternated.out;
    fs::remove_all(dir);
}

// Two matrices saved with --json meet cell by cell, whatever else they hold.
TEST(Compare, TwoMatricesMeetCellByCell)
{
    const std::string dir = make_temp_dir();
    // A saved matrix, and a later one (a copy with the same values is the same
    // run, whatever its date).
    std::string later = slurp(VIEWS + "/matrix.out.json");
    later.replace(later.find("2026-12-24T09:00:00Z"), 20, "2026-12-24T10:00:00Z");
    later.replace(later.find("1.503,"), 6, "1.504,");
    std::ofstream(dir + "/two.json") << later;
    const outcome o = compare({VIEWS + "/matrix.out.json", dir + "/two.json"});
    EXPECT_EQ(o.status, 0) << o.err;
    for (const std::string name : {"alpha -> bravo: throughput", "bravo -> alpha: drain time", "charlie -> alpha: throughput"})
        EXPECT_NE(o.out.find("\n  " + name + " "), std::string::npos) << name << "\n" << o.out;
    EXPECT_EQ(o.out.find("read with care"), std::string::npos) << o.out;
    fs::remove_all(dir);
}

// Past the file size limit (ulimit -f): a write error on the output named, not
// death by SIGXFSZ without a word.
TEST(Compare, AFileSizeLimitIsAWriteError)
{
    const std::string dir = make_temp_dir();
    const std::string run = VIEWS + "/run.json";
    const struct {
        std::string redirect;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {dir + "/table", {}, "pipebench: write error: File too large\n"},
        {"/dev/null", {"--json", dir + "/c.json"}, "pipebench: " + dir + "/c.json: write error: File too large\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{"/bin/sh", "-c",
            "ulimit -f 1; exec \"$@\" >'" + c.redirect + "' 2>'" + dir + "/err'", "sh", PIPEBENCH, "compare", run, run};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const int status = wait_exit(spawn(argv, {CLOSED, 1, 2}), std::chrono::seconds(60));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.redirect << ": " << status;
        EXPECT_EQ(slurp(dir + "/err"), c.err);
    }
    fs::remove_all(dir);
}

// What pipebench writes on a real terminal of columns, and its status.
std::pair<std::string, int> on_terminal(const std::vector<std::string>& args, unsigned short columns)
{
    winsize size{};
    size.ws_row = 50;
    size.ws_col = columns;
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
    if (pid == 0) {
        unsetenv("COLUMNS");
        std::vector<char*> argv{const_cast<char*>(PIPEBENCH)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(PIPEBENCH, argv.data());
        _exit(127);
    }
    if (pid < 0)
        return {"forkpty: " + std::string(std::strerror(errno)), -1};
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(terminal, buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break; // EIO: the terminal's other side has closed
    }
    close(terminal);
    int status = 0;
    waitpid(pid, &status, 0);
    return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// compare's table: 100 columns into a pipe, 80 on a terminal of 80, and the
// width that COLUMNS asks for.
TEST(Compare, TheTableFitsThePipeAndTheTerminal)
{
    const std::vector<std::string> args{"compare", VIEWS + "/run.json", VIEWS + "/run-after.json"};
    const std::string dir = make_temp_dir();
    const auto piped = [&](const std::string& columns) {
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" >'" + dir + "/out'", "sh"};
        argv.insert(argv.end(), {"/usr/bin/env", "-u", "COLUMNS"});
        if (!columns.empty())
            argv.push_back("COLUMNS=" + columns);
        argv.push_back(PIPEBENCH);
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(wait_exit(spawn(argv, {CLOSED, 1, 2}), std::chrono::seconds(60)), 0);
        return slurp(dir + "/out");
    };
    const std::string pipe = piped("");
    EXPECT_GT(pipe.size(), 1000u);
    EXPECT_LE(widest_line(pipe), 100u) << pipe;
    EXPECT_GT(widest_line(pipe), 80u) << "the pipe's 100 columns unused";
    EXPECT_LE(widest_line(piped("90")), 90u);
    EXPECT_GT(widest_line(piped("1000")), 100u);

    const auto [text, status] = on_terminal(args, 80);
    EXPECT_EQ(status, 0) << text;
    EXPECT_GT(text.size(), 1000u) << text;
    EXPECT_LE(widest_line(text), 80u) << text;
    EXPECT_GT(widest_line(text), 60u) << text;
    fs::remove_all(dir);
}

} // namespace
