// pipebench end to end: the real program over real pipes, FIFOs, sockets and
// files, with real faults (a carrier that corrupts or cuts the stream, a full
// standard output, a signal in the middle of a round, planted symlinks) and a
// real sshd on loopback for --remote. Each real run moves as few streams as
// what it shows needs; what the views and compare make of a record is held on
// saved records (tests/views), without a stream.

#include "views/compare_view.h"
#include "views/json.h"
#include "views/rows.h"
#include "views/run_view.h"
#include "analysis/comparison.h"
#include "analysis/run_analysis.h"
#include "model/record.h"
#include "measure/scratch.h"
#include "measure/sweeps.h"
#include "support.h"
#include "csv_columns.h"
#include "run_records.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Each test process its own machine lock, so that tests run side by side and
// never wait for a run by hand; removed when the process ends.
struct own_lock {
    std::string path = (fs::temp_directory_path() / ("lock-of-test-" + std::to_string(getpid()))).string();
    own_lock() { setenv("PIPEBENCH_LOCK", path.c_str(), 1); }
    ~own_lock() { unlink(path.c_str()); }
} const test_lock;

// Each run pins its two sides to the first two processors it may use: so that
// tests run side by side do not all pin to the same two, each test process
// takes a pair of its own where there are enough.
const bool own_processors = [] {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 4)
        return false;
    std::vector<std::size_t> cpus;
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            cpus.push_back(cpu);
    const std::size_t pair = static_cast<std::size_t>(getpid()) % (cpus.size() / 2);
    cpu_set_t mine;
    CPU_ZERO(&mine);
    CPU_SET(cpus[2 * pair], &mine);
    CPU_SET(cpus[2 * pair + 1], &mine);
    return sched_setaffinity(0, sizeof mine, &mine) == 0;
}();

// The smallest run: the pair through a pipe, one round, nothing else.
const std::vector<std::string> ONE_QUICK_ROUND{"--carrier", "pipe", "--no-peers", "--rounds", "1", "--warmup", "0",
    "--quiet"};

struct outcome {
    int status;
    std::string out;
    std::string err;
};

int unnamed_file()
{
    return scratch::unnamed_file(fs::temp_directory_path());
}

std::string contents(int fd)
{
    lseek(fd, 0, SEEK_SET);
    std::string text = read_all(fd);
    close(fd);
    return text;
}

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// pipebench with args; env ("NAME=value") before it, through env(1).
outcome run_pipebench(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
    std::chrono::seconds timeout = std::chrono::seconds(300))
{
    // The table unwrapped, so that a row is a line: the width has tests of its own.
    std::vector<std::string> argv{"/usr/bin/env", "COLUMNS=10000"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(PIPEBENCH);
    argv.insert(argv.end(), args.begin(), args.end());
    const int out = unnamed_file();
    const int err = unnamed_file();
    const pid_t pid = spawn(argv, {CLOSED, out, err});
    const int status = wait_exit(pid, timeout);
    return {status, contents(out), contents(err)};
}

int exit_code(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string entries_of(const std::string& dir)
{
    std::string names;
    for (const auto& e : fs::directory_iterator(dir))
        names += e.path().filename().string() + " ";
    return names;
}

// The processes that hold a descriptor on something under dir.
std::string holders_of(const std::string& dir)
{
    std::string found;
    std::error_code ec;
    for (const fs::path& proc : process_dirs()) {
        const std::string pid = proc.filename().string();
        for (const auto& fd : fs::directory_iterator(proc / "fd", ec)) {
            const std::string target = fs::read_symlink(fd.path(), ec).string();
            if (!ec && target.rfind(dir + "/", 0) == 0)
                found += pid + " holds " + target + "\n";
        }
    }
    return found;
}

// The chart of a run: well-formed XML that renders.
void expect_chart_renders(const std::string& svg)
{
    if (const std::string missing = missing_tools({"xmllint", "rsvg-convert"}); !missing.empty())
        GTEST_SKIP() << missing;
    EXPECT_EQ(exit_code(wait_exit(spawn({find_program("xmllint"), "--noout", svg}, {CLOSED, CLOSED, 2}))), 0)
        << svg << ": the chart is not well-formed XML";
    EXPECT_EQ(exit_code(wait_exit(spawn({find_program("rsvg-convert"), svg, "-o", svg + ".png"}, {CLOSED, CLOSED, 2}))), 0)
        << svg << ": the chart does not render";
    EXPECT_EQ(slurp(svg + ".png").substr(1, 3), "PNG");
}

// The saved records beside this file, in tests/views.
const std::string SAVED_RUNS = (fs::path(__FILE__).parent_path() / "views").string();

run_record saved_run(const std::string& name)
{
    const read_result r = parse_record(slurp(SAVED_RUNS + "/" + name + ".json"));
    EXPECT_EQ(r.error, "") << SAVED_RUNS << "/" << name << ".json";
    EXPECT_FALSE(r.record.figures.empty()) << SAVED_RUNS << "/" << name << ".json";
    return r.record;
}

std::string text_of(const comparison_report& report)
{
    return render_text(compare_document(report), {1 << 20, true});
}

// Every figure of the baseline's runs is a row of each side, or a note that
// says why it is not.
void expect_a_row_or_a_note_for_every_figure(const run_side& base, const std::string& text)
{
    for (const run_record& run : base.runs)
        for (const figure& f : run.figures)
            EXPECT_TRUE(text.find("\n  " + f.name + " ") != std::string::npos
                || text.find("left out: " + f.name + ": ") != std::string::npos)
                << f.name << "\n" << text;
}

// One real run writes every file view, the table as CSV, and compare reads
// what it wrote; what the views say of a record is held on saved records below.
TEST(Pipebench, RunWritesEveryViewAndCompareReadsThemBack)
{
    const std::string dir = make_temp_dir();
    const std::string a = dir + "/a.json";

    // One round: the check counts as the warm-up.
    const outcome r = run_pipebench({"--carrier", "fifo", "--no-peers", "--rounds", "1", "--warmup", "0", "--csv",
        "--json", a, "--svg", dir + "/a.svg", "--html", dir + "/a.html"});
    ASSERT_EQ(exit_code(r.status), 0) << r.out << r.err;
    // Standard error is no terminal: the progress is a line per stage, and nothing else is said.
    EXPECT_EQ(r.err, "pipebench: check\npipebench: round 1 of 1\n");
    EXPECT_EQ(r.out.rfind("figure,unit,median,ci_low,ci_high,min,max,rounds,placement,mark\n", 0), 0u) << r.out;
    expect_every_row_has_every_column(r.out);
    EXPECT_NE(r.out.find("\n\"pipefill | pipedrain: drain time\",s,"), std::string::npos) << r.out;

    const read_result saved = parse_record(slurp(a));
    ASSERT_EQ(saved.error, "");
    EXPECT_EQ(saved.record.rounds, 1);
    EXPECT_EQ(saved.record.ended_by, "1 round, as asked");
    ASSERT_NE(saved.record.find("FIFO: drain time"), nullptr);
    EXPECT_EQ(saved.record.find("FIFO: drain time")->values.size(), 1u);
    ASSERT_EQ(saved.record.checks.size(), 2u);
    for (const carrier_check& c : saved.record.checks)
        EXPECT_TRUE(c.exact()) << c.carrier << ": " << c.verdict;

    const std::string svg = slurp(dir + "/a.svg");
    EXPECT_NE(svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos) << svg.substr(0, 200);
    expect_chart_renders(dir + "/a.svg");

    // The page stands alone: the tables, and the same chart inline.
    const std::string page = slurp(dir + "/a.html");
    EXPECT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0u) << page.substr(0, 200);
    ASSERT_NE(svg.find("<svg"), std::string::npos);
    EXPECT_NE(page.find(svg.substr(svg.find("<svg"))), std::string::npos) << page.substr(0, 200);
    EXPECT_NE(page.find("<td>FIFO: drain time</td>"), std::string::npos) << page.substr(0, 2000);
    EXPECT_EQ(page.substr(page.size() - std::min<std::size_t>(page.size(), 8)), "</html>\n");

    const outcome compared = run_pipebench({"compare", a, a, "--json", dir + "/c.json"});
    ASSERT_EQ(exit_code(compared.status), 0) << compared.out << compared.err;
    EXPECT_EQ(compared.err, "");
    EXPECT_NE(compared.out.find("counted rounds"), std::string::npos) << compared.out;
    expect_a_row_or_a_note_for_every_figure({{a}, {saved.record}}, compared.out);
    // One round a side: no interval.
    EXPECT_NE(compared.out.find("too few rounds for an interval"), std::string::npos) << compared.out;
    EXPECT_NE(slurp(dir + "/c.json").find("\"FIFO: drain time\""), std::string::npos);

    fs::remove_all(dir);
}

// The tables of a run as Markdown and CSV, from saved records: a figure's name
// made safe in a Markdown cell, the comparisons with their intervals, every
// CSV row with every column.
// On a terminal the progress is one line drawn over in place: the stage, the
// contender, the rate its reader reads at and the time left; it is gone when
// the run ends, and the tables open with the headline.
TEST(Pipebench, OnATerminalTheProgressShowsTheRateAndTheTimeLeft)
{
    int terminal = -1;
    int side = -1;
    ASSERT_EQ(openpty(&terminal, &side, nullptr, nullptr, nullptr), 0);
    const int out = unnamed_file();
    const pid_t pid = spawn({PIPEBENCH, "--carrier", "pipe", "--no-peers", "--rounds", "2"}, {CLOSED, out, side});
    close(side);
    // What the terminal was shown, until the run has closed it (EIO), or two minutes.
    std::string shown;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
        pollfd ready{terminal, POLLIN, 0};
        if (std::chrono::steady_clock::now() > until || poll(&ready, 1, 1000) < 0)
            break;
        char chunk[4096];
        const ssize_t n = ready.revents ? read(terminal, chunk, sizeof chunk) : 0;
        if (ready.revents && n <= 0)
            break;
        shown.append(chunk, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
    close(terminal);
    EXPECT_EQ(exit_code(wait_exit(pid)), 0) << shown;
    EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
    EXPECT_NE(shown.find("\r\033[Kpipebench: check: pipefill | pipedrain"), std::string::npos) << shown;
    EXPECT_TRUE(std::regex_search(shown, std::regex("\r\033\\[Kpipebench: (check|round [12] of 2): pipefill \\| pipedrain, "
                                                    "[0-9.]+ [GM]B/s")))
        << shown;
    EXPECT_TRUE(std::regex_search(shown, std::regex("round 2 of 2: pipefill \\| pipedrain(, [0-9.]+ [GM]B/s)?, about [0-9]+ s left")))
        << shown;
    EXPECT_EQ(shown.substr(shown.size() - std::min<std::size_t>(shown.size(), 4)), "\r\033[K") << shown;
    EXPECT_EQ(contents(out).rfind("pipefill | pipedrain: ", 0), 0u);
}

// compare on saved records: every figure a row or a note, too few rounds said,
// runs a side in CSV, and a figure a later version might write differently
// left out and said to be.
TEST(Pipebench, CompareRowsEveryFigureOrSaysWhyNot)
{
    const run_side before{{"run.json"}, {saved_run("run")}};
    const run_side after{{"run-after.json"}, {saved_run("run-after")}};
    const std::string text = text_of(compare_records(before, {after}));
    EXPECT_NE(text.find("counted rounds"), std::string::npos) << text;
    expect_a_row_or_a_note_for_every_figure(before, text);
    // Runs a side, some figures only on one.
    const run_side both{{"run.json", "old-run.json"}, {saved_run("run"), saved_run("old-run")}};
    const run_side sweep{{"sweep.json", "run-after.json"}, {saved_run("sweep"), saved_run("run-after")}};
    const std::string sides_text = text_of(compare_records(both, {sweep}));
    EXPECT_NE(sides_text.find("left out: "), std::string::npos) << sides_text;
    expect_a_row_or_a_note_for_every_figure(both, sides_text);

    // Two rounds a side: no interval, and said so.
    const run_side short_before{{"run.json"}, {first_rounds(saved_run("run"), 2)}};
    const run_side short_after{{"run-after.json"}, {first_rounds(saved_run("run-after"), 2)}};
    const std::string few = text_of(compare_records(short_before, {short_after}));
    EXPECT_NE(few.find("too few rounds for an interval"), std::string::npos) << few;
    EXPECT_EQ(text.find("too few rounds for an interval"), std::string::npos) << text;

    // Runs a side, with the drift between runs assumed where one run cannot show it.
    const run_side twice{{"run.json", "run.json"}, {saved_run("run"), saved_run("run")}};
    const std::string csv = render_csv(compare_document(compare_records(twice, {after})));
    EXPECT_EQ(csv.rfind("run,figure,unit,baseline,this_run,ratio,ci_low,ci_high,verdict,note\n", 0), 0u) << csv;
    EXPECT_NE(csv.find("\nrun-after.json,\"pipefill | pipedrain: drain time\",s,"), std::string::npos) << csv;
    expect_every_row_has_every_column(csv);

    // A figure a later version might write differently is left out, and said to be.
    std::string later = slurp(SAVED_RUNS + "/run-after.json");
    const std::string values = "\"values\": [";
    ASSERT_NE(later.find(values), std::string::npos);
    later.replace(later.find(values), values.size(), "\"values\": [\"later\", ");
    const read_result read = parse_record(later);
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.left_out, std::vector<std::string>{"pipefill | pipedrain: drain time: no values that are numbers"});
    EXPECT_EQ(read.record.find("pipefill | pipedrain: drain time"), nullptr);
    EXPECT_NE(read.record.find("pipefill | pipedrain: wall time"), nullptr);
    // compare says so of the file it read: saved files, no stream.
    const std::string dir = make_temp_dir();
    std::ofstream(dir + "/later.json") << later;
    const outcome compared = run_pipebench({"compare", SAVED_RUNS + "/run.json", dir + "/later.json"});
    EXPECT_EQ(exit_code(compared.status), 0) << compared.err;
    EXPECT_NE(compared.out.find("left out: pipefill | pipedrain: drain time: no values that are numbers in " + dir
                  + "/later.json\n"),
        std::string::npos)
        << compared.out;
    fs::remove_all(dir);
}

// One real run of what only the kernel can show: the dd pair, both zero-copy
// pairs, the TCP carrier and two pairs at once, each checked and costed.
TEST(Pipebench, ThePeersTcpAndPairsAtOnceRunForReal)
{
    const std::string dir = make_temp_dir();
    const outcome r = run_pipebench({"--carrier", "tcp", "--pairs", "2", "--rounds", "1", "--quiet", "--json",
        dir + "/run.json"});
    ASSERT_EQ(exit_code(r.status), 0) << r.out << r.err;
    const read_result run = parse_record(slurp(dir + "/run.json"));
    fs::remove_all(dir);
    ASSERT_EQ(run.error, "");
    std::vector<std::string> names{"dd pair: wall time", "dd pair: writer CPU per GB",
        "zero-copy pair, default pipe: drain time", "TCP loopback: drain time", "2 pairs at once: total throughput",
        "2 pairs at once: throughput of each pair", "pipefill: CPU per GB", "pipedrain: peak resident"};
    if (run.record.machine.pipe_max_size > 0)
        for (const char* batching : {"1 block", "32 blocks"})
            names.push_back("zero-copy pair, pipe at pipe-max-size, " + std::string(batching) + " a vmsplice: throughput");
    for (const std::string& name : names) {
        const figure* f = run.record.find(name);
        ASSERT_NE(f, nullptr) << name << "\n" << r.out;
        ASSERT_EQ(f->values.size(), 1u) << name;
        EXPECT_GT(f->values[0], 0) << name;
    }
    // Every contender but the dd pair, which writes zeros, is checked exact.
    EXPECT_EQ(run.record.checks.size(), run.record.contenders.size() - 1) << r.out;
    for (const carrier_check& c : run.record.checks)
        EXPECT_TRUE(c.exact()) << c.carrier << ": " << c.verdict;
}

// A short real sweep of pipe sizes: a size below pipe-max-size set with
// F_SETPIPE_SZ and checked, one beyond it refused where the kernel refuses it
// (the others go on), read back from its JSON, drawn, and compared point by
// point. One round: the reading of more rounds is held on a saved sweep.
TEST(Pipebench, APipeSizeSweepRunsForReal)
{
    const std::string dir = make_temp_dir();
    const long beyond = 2 * std::max(1L, [] {
        long max = 0;
        std::ifstream("/proc/sys/fs/pipe-max-size") >> max;
        return max;
    }());
    // What this kernel does with it for this process, as the run will.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const bool refused = fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(beyond)) < 0;
    const std::string why = std::string("F_SETPIPE_SZ ") + std::to_string(beyond) + ": " + strerror(errno);
    close(fds[0]);
    close(fds[1]);

    const outcome r = run_pipebench({"--carrier", "pipe", "--no-peers", "--sweep", "pipe-size=1m," + std::to_string(beyond),
        "--rounds", "1", "--quiet", "--json", dir + "/run.json", "--svg", dir + "/run.svg"});
    EXPECT_EQ(exit_code(r.status), refused ? 1 : 0) << r.out << r.err;
    EXPECT_NE(r.out.find("pipe-size sweep: the pair through a pipe of each size:"), std::string::npos) << r.out;
    const read_result run = parse_record(slurp(dir + "/run.json"));
    ASSERT_EQ(run.error, "");
    ASSERT_EQ(run.record.sweep_points.size(), 2u) << r.out;
    const sweep_point& below = run.record.sweep_points[0];
    EXPECT_EQ(below.what, sweep_parameter::pipe_size);
    EXPECT_EQ(below.value, 1048576);
    const figure* f = run.record.find(below.contender, quantity::throughput);
    ASSERT_NE(f, nullptr) << "\n" << r.out;
    EXPECT_EQ(f->values.size(), 1u);
    EXPECT_TRUE(run.record.exact(below.contender));
    EXPECT_EQ(run.record.sweep_points[1].what, sweep_parameter::pipe_size);
    const sweep_reading reading = read_sweeps(run.record).at(0);
    ASSERT_EQ(reading.rows.size(), 2u);
    if (refused) {
        EXPECT_EQ(reading.rows[1].mark, "refused: " + why) << r.out;
        EXPECT_NE(r.err.find("cannot set up the carrier: " + why), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(reading.rows[1].mark, "") << r.out;
    }
    // The table says what the record's reading says.
    ASSERT_FALSE(reading.lines.empty());
    for (const std::string& line : reading.lines)
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    expect_chart_renders(dir + "/run.svg");
    EXPECT_NE(slurp(dir + "/run.svg").find("pipe-size sweep: throughput, GB/s, by pipe size (log scale)"),
        std::string::npos);

    const outcome compared = run_pipebench({"compare", dir + "/run.json", dir + "/run.json", "--csv"});
    EXPECT_EQ(exit_code(compared.status), 0) << compared.err;
    EXPECT_NE(compared.out.find("\"pipe of 1 MiB: throughput\",GB/s,"), std::string::npos) << compared.out;
    fs::remove_all(dir);
}

// A saved sweep of sizes cut to two rounds: its table says they are too few
// to tell where the throughput flattens.
// A short real sweep of pairs at once, each pair on processors of its own
// where there are enough, read back and drawn. One round: the pairs run at
// once in it as in any other.
TEST(Pipebench, APairsSweepRunsForReal)
{
    const std::string dir = make_temp_dir();
    const outcome r = run_pipebench({"--carrier", "pipe", "--no-peers", "--sweep", "pairs=1,2", "--rounds", "1",
        "--quiet", "--markdown", "--json", dir + "/run.json", "--svg", dir + "/run.svg"});
    ASSERT_EQ(exit_code(r.status), 0) << r.out << r.err;
    EXPECT_NE(r.out.find("| pairs | in all, GB/s | 95% CI |"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("- at 2 pairs: "), std::string::npos) << r.out;
    const read_result run = parse_record(slurp(dir + "/run.json"));
    ASSERT_EQ(run.error, "");
    ASSERT_EQ(run.record.sweep_points.size(), 2u);
    for (const sweep_point& p : run.record.sweep_points) {
        EXPECT_EQ(p.what, sweep_parameter::pairs);
        for (const quantity q : {quantity::total_throughput, quantity::each_throughput}) {
            const figure* f = run.record.find(p.contender, q);
            ASSERT_NE(f, nullptr) << p.value << "\n" << r.out;
            EXPECT_EQ(f->values.size(), 1u);
        }
        EXPECT_TRUE(run.record.exact(p.contender)) << p.value;
    }
    EXPECT_EQ(run.record.sweep_points[1].value, 2);
    // Where the pairs ran is said, whether or not there were processors enough.
    EXPECT_NE(std::find_if(run.record.notes.begin(), run.record.notes.end(),
                  [](const std::string& n) { return n.rfind("2 pairs: ", 0) == 0; }),
        run.record.notes.end())
        << r.out;
    expect_chart_renders(dir + "/run.svg");
    fs::remove_all(dir);
}

// The gate as a CI job sees it: status 3 and a line naming what is slower; 0
// without it.
TEST(Pipebench, TheRegressionGateFailsWithStatusThree)
{
    const std::string dir = make_temp_dir();
    const auto saved = [&](const std::string& name, double level) {
        run_record r;
        r.machine = {"Some CPU", 8, "6.1.0", 1048576, -1, "box"};
        r.rounds = 10;
        r.contenders = {{"pipefill | pipedrain", "the pipe", "pipefill", "pipedrain", false}};
        for (const double t : {1.02, 0.98, 1.01, 0.99, 1.03, 0.97, 1.00, 1.02, 0.98, 1.01}) {
            r.add(0, quantity::drain_time, role::whole, t * level);
            r.add(0, quantity::throughput, role::whole, 3.3554432 / (t * level));
        }
        std::ofstream(dir + "/" + name) << record_json(r, analyse(r));
        return dir + "/" + name;
    };
    const std::vector<std::string> base{saved("a1.json", 1.0), saved("a2.json", 1.01), saved("a3.json", 0.99)};
    const std::vector<std::string> slow{saved("b1.json", 1.2), saved("b2.json", 1.21), saved("b3.json", 1.19)};
    std::vector<std::string> args{"compare"};
    args.insert(args.end(), base.begin(), base.end());
    args.push_back("--");
    args.insert(args.end(), slow.begin(), slow.end());

    const outcome plain = run_pipebench(with(args, {"--svg", dir + "/c.svg"}));
    EXPECT_EQ(exit_code(plain.status), 0) << plain.err;
    // The chart: well-formed, drawn, every run its own colour.
    const std::string svg = slurp(dir + "/c.svg");
    std::set<std::string> fills;
    for (std::size_t at = svg.find("<rect x=\"12.0\""); at != std::string::npos; at = svg.find("<rect x=\"12.0\"", at + 1))
        fills.insert(svg.substr(svg.find("fill=", at), svg.find("\"/>", at) - svg.find("fill=", at)));
    EXPECT_EQ(fills.size(), 6u) << svg.substr(0, 2000);
    expect_chart_renders(dir + "/c.svg");
    const outcome gated = run_pipebench(with(args, {"--fail-if-slower", "5%", "--only", "throughput"}));
    EXPECT_EQ(exit_code(gated.status), 3) << gated.out << gated.err;
    EXPECT_EQ(gated.err.rfind("pipebench: compare: slower than the baseline by more than 5%: pipefill | pipedrain: "
                              "throughput 0.8", 0), 0u) << gated.err;
    EXPECT_EQ(std::count(gated.err.begin(), gated.err.end(), '\n'), 1) << gated.err;
    const outcome faster = run_pipebench(with({"compare", slow[0], slow[1], "--", base[0], base[1]}, {"--fail-if-slower", "5"}));
    EXPECT_EQ(exit_code(faster.status), 0) << faster.err;
    EXPECT_NE(faster.out.find("nothing slower by more than 5%"), std::string::npos) << faster.out;
    fs::remove_all(dir);
}

// Another build of the pair (here the same build, found in its build tree) in
// the same rounds as the pair, held to it, and the gate on the run: one round
// gives no interval, which --fail-if-unjudged makes a failure of the job.
TEST(Pipebench, AnotherBuildOfThePairMeetsItInOneRunAndTheGateJudgesIt)
{
    const std::string dir = make_temp_dir();
    const std::string build = fs::path(PIPEFILL).parent_path().parent_path().string();
    const outcome r = run_pipebench({"--carrier", "pipe", "--no-peers", "--pair", "twin=" + build, "--baseline", "twin",
        "--fail-if-slower", "50%", "--fail-if-unjudged", "--rounds", "1", "--warmup", "0", "--quiet", "--json",
        dir + "/run.json"});
    EXPECT_EQ(exit_code(r.status), 3) << r.out << r.err;
    EXPECT_EQ(r.err.rfind("pipebench: the gate could not judge: pipefill | pipedrain took ", 0), 0u) << r.err;
    EXPECT_NE(r.out.find("gate (--fail-if-slower 50%, against twin):\n  not judged: pipefill | pipedrain took "),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  could not judge 1\n"), std::string::npos) << r.out;
    const read_result run = parse_record(slurp(dir + "/run.json"));
    ASSERT_EQ(run.error, "");
    ASSERT_EQ(run.record.contenders.size(), 2u);
    EXPECT_EQ(run.record.contenders[1].label, "twin");
    EXPECT_EQ(run.record.baseline_contender, 1u);
    // Checked and measured as the pair is.
    ASSERT_EQ(run.record.checks.size(), 2u);
    EXPECT_TRUE(run.record.checks[1].exact()) << run.record.checks[1].verdict;
    ASSERT_NE(run.record.find("twin: writer CPU per GB"), nullptr);
    ASSERT_EQ(run.record.comparisons.size(), 1u);
    EXPECT_EQ(run.record.comparisons[0].baseline, 1u);
    // Without --fail-if-unjudged an unjudged gate passes, and says what it could not judge.
    const outcome lenient = run_pipebench({"compare", dir + "/run.json", dir + "/run.json", "--fail-if-slower", "5%"});
    EXPECT_EQ(exit_code(lenient.status), 0) << lenient.err;
    fs::remove_all(dir);
}

TEST(Pipebench, CompareRefusesWhatIsNotARun)
{
    const std::string dir = make_temp_dir();
    std::ofstream(dir + "/other.json") << "{\"program\": \"something else\"}";
    std::ofstream(dir + "/broken.json") << "{\"program\": ";
    std::ofstream(dir + "/text.json") << "hello\n";
    const struct {
        std::string file;
        std::string err;
    } cases[] = {
        {dir + "/other.json", "pipebench: compare: " + dir + "/other.json: not a pipebench run\n"},
        {dir + "/missing.json", "pipebench: compare: " + dir + "/missing.json: No such file or directory\n"},
        {dir + "/broken.json", "pipebench: compare: " + dir + "/broken.json: not JSON: line 1, column 13: syntax error"},
        {dir + "/text.json", "pipebench: compare: " + dir + "/text.json: not JSON: line 1, column 1: syntax error while parsing value - invalid literal\n"},
    };
    for (const auto& c : cases) {
        const outcome r = run_pipebench({"compare", c.file, c.file});
        EXPECT_EQ(exit_code(r.status), 1) << c.file;
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
    fs::remove_all(dir);
}

// Each command its own contender in one run: each checked with its own
// verdict, one that is not exact left out while the others are measured, and
// the run failed for each that is not exact and for no other.
TEST(Pipebench, EveryCarriersBytesAreChecked)
{
    const struct {
        std::string via;
        std::string verdict;
    } cases[] = {
        {"cat", "ok, exact"},
        {"tr '\\001' '\\002'", "differs at offset 32768"},
        {"head -c 1000000", "wrong length: 1000000 bytes, not 3355443200"},
    };
    const std::string dir = make_temp_dir();
    std::vector<std::string> args{"--json", dir + "/run.json"};
    for (const auto& c : cases)
        args.insert(args.end(), {"--via", c.via});
    const outcome r = run_pipebench(with(args, ONE_QUICK_ROUND));
    EXPECT_EQ(exit_code(r.status), 1) << r.out << r.err;
    for (const auto& c : cases) {
        // The line of its check: the label, then the checker's verdict.
        const std::regex verdict("\n  via '" + std::regex_replace(c.via, std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)")
            + "' +" + c.verdict + "\n");
        EXPECT_TRUE(std::regex_search(r.out, verdict)) << c.via << "\n" << r.out;
    }
    const read_result run = parse_record(slurp(dir + "/run.json"));
    fs::remove_all(dir);
    ASSERT_EQ(run.error, "") << r.out;
    const figure* exact = run.record.find("via 'cat': drain time");
    ASSERT_NE(exact, nullptr) << r.out;
    EXPECT_EQ(exact->values.size(), 1u);
    EXPECT_EQ(run.record.find("via 'head -c 1000000': drain time"), nullptr) << r.out;
    const std::vector<std::string> failures{"via 'tr '\\001' '\\002'': not exact: differs at offset 32768",
        "via 'head -c 1000000': not exact: wrong length: 1000000 bytes, not 3355443200"};
    EXPECT_EQ(failure_lines(run.record), failures) << r.out;
    for (const std::string& line : failures)
        EXPECT_NE(r.err.find("pipebench: " + line + "\n"), std::string::npos) << r.err;
}

TEST(Pipebench, OutputThatCannotBeWrittenIsAFailure)
{
    const struct {
        std::string name;
        int out;
        std::string err;
    } cases[] = {
        {"full device", open("/dev/full", O_WRONLY | O_CLOEXEC), "pipebench: write error: No space left on device\n"},
        {"closed", CLOSED, "pipebench: write error: Bad file descriptor\n"},
    };
    for (const auto& c : cases) {
        for (const std::vector<std::string>& args : {with({"--no-check"}, ONE_QUICK_ROUND), {"--help"}}) {
            const int err = unnamed_file();
            const pid_t pid = spawn(with({PIPEBENCH}, args), {CLOSED, c.out, err});
            EXPECT_EQ(exit_code(wait_exit(pid)), 1) << c.name << " " << args.front();
            EXPECT_EQ(contents(err), c.err) << c.name << " " << args.front();
        }
        if (c.out >= 0)
            close(c.out);
    }
}

// The outputs under faults: none destroys an input or another output, none is
// written through a planted link, a directory that cannot take one is found
// before the rounds, and a reader of the table that goes away is a write error
// after the clean-up, not a death by SIGPIPE.
TEST(Pipebench, OutputsUnderFaults)
{
    const std::string dir = make_temp_dir();
    const std::string temp = make_temp_dir();
    const std::string victim = dir + "/victim";
    std::ofstream(victim) << "precious";
    // The one run that measures: its JSON written through a planted link,
    // which it replaces, not follows; that file is then the run the cases below
    // must leave as it is.
    const std::string run = dir + "/planted.json";
    fs::create_symlink(victim, run);
    const outcome planted = run_pipebench(with({"--no-check", "--json", run}, ONE_QUICK_ROUND), {"TMPDIR=" + temp});
    EXPECT_EQ(exit_code(planted.status), 0) << "through a planted link\n" << planted.err;
    EXPECT_EQ(planted.err, "") << "through a planted link";
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(run));
    EXPECT_EQ(parse_record(slurp(run)).error, "");
    const std::string saved = slurp(run);

    const struct {
        std::string name;
        std::vector<std::string> args;
        int status;
        std::string err; // its first line
    } cases[] = {
        {"compare onto its baseline", {"compare", run, run, "--json", run}, 2,
            "pipebench: --json " + run + ": also a run to compare"},
        {"the same file twice", with({"--json", dir + "/x", "--svg", dir + "/./x"}, ONE_QUICK_ROUND), 2,
            "pipebench: --svg " + dir + "/./x: also the file of --json"},
        {"no such directory", with({"--json", dir + "/none/run.json"}, ONE_QUICK_ROUND), 1,
            "pipebench: " + dir + "/none/run.json: No such file or directory"},
    };
    for (const auto& c : cases) {
        const auto began = std::chrono::steady_clock::now();
        const outcome r = run_pipebench(c.args, {"TMPDIR=" + temp});
        EXPECT_EQ(exit_code(r.status), c.status) << c.name << "\n" << r.err;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err) << c.name;
        // Refused before anything ran.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2)) << c.name;
    }
    EXPECT_EQ(slurp(run), saved);
    EXPECT_EQ(slurp(victim), "precious");
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_NE(e.path().filename().string().rfind(".pipebench-", 0), 0u) << e.path();

    // pipebench | head: the reader is gone when the table comes.
    pipe_ends table;
    table.close_read();
    const int err = unnamed_file();
    const pid_t pid
        = spawn(with({"/usr/bin/env", "TMPDIR=" + temp, PIPEBENCH, "--no-check"}, ONE_QUICK_ROUND), {CLOSED, table.write, err});
    table.close_write();
    const int status = wait_exit(pid);
    EXPECT_EQ(exit_code(status), 1) << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "");
    EXPECT_EQ(contents(err), "pipebench: write error: Broken pipe\n");
    EXPECT_EQ(entries_of(temp), "");
    fs::remove_all(dir);
    fs::remove_all(temp);
}

// The processes under pid, at any depth, with their states (R, S, T, ...).
std::map<pid_t, char> descendants_of(pid_t root)
{
    std::map<pid_t, std::pair<pid_t, char>> all;
    for (const fs::path& proc : process_dirs()) {
        const std::string name = proc.filename().string();
        std::ifstream stat(proc / "stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos || close + 4 > line.size())
            continue;
        char state = line[close + 2];
        const pid_t parent = static_cast<pid_t>(std::atol(line.c_str() + close + 4));
        all[static_cast<pid_t>(std::atol(name.c_str()))] = {parent, state};
    }
    std::map<pid_t, char> under;
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, p] : all)
            if ((p.first == root || under.count(p.first)) && !under.count(pid)) {
                under[pid] = p.second;
                grew = true;
            }
    }
    return under;
}

// Ctrl+Z stops the children with the run, and they go on with it.
TEST(Pipebench, StoppingTheRunStopsItsChildren)
{
    const int out = unnamed_file();
    const pid_t pid = spawn(with({PIPEBENCH, "--no-check"}, ONE_QUICK_ROUND), {CLOSED, out, 2});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (descendants_of(pid).size() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(pid, SIGTSTP);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::map<pid_t, char> stopped = descendants_of(pid);
    ASSERT_FALSE(stopped.empty());
    // Both sides in the run's session, as in a shell pipeline, and in one
    // process group of their own, which the run stops and ends together.
    std::set<pid_t> groups;
    for (const auto& [child, state] : stopped) {
        EXPECT_EQ(state, 'T') << child;
        EXPECT_EQ(getsid(child), getsid(pid)) << child;
        groups.insert(getpgid(child));
    }
    EXPECT_EQ(groups.size(), 1u);
    EXPECT_NE(*groups.begin(), getpgid(pid));
    kill(pid, SIGCONT);
    EXPECT_EQ(exit_code(wait_exit(pid)), 0);
    EXPECT_NE(contents(out).find("the run was stopped for a while (SIGTSTP)"), std::string::npos);
}

// Many pairs at once under a low limit of open files: said before any round.
TEST(Pipebench, TooFewDescriptorsForThePairsIsSaidFirst)
{
    const struct {
        const char* limit;
        const char* args;
        std::string said;
    } cases[] = {
        {"256", " --pairs 64", "pipebench: --pairs 64: needs about 832 open files, and the limit here is 256\n"},
        {"256", " --sweep pairs=1..32", "pipebench: --sweep pairs: 32: needs about 448 open files, and the limit here is 256\n"},
        // No pairs asked for: the run itself is what needs them.
        {"20", "", "pipebench: a run: needs about 76 open files, and the limit here is 20\n"},
    };
    for (const auto& c : cases) {
        const int err = unnamed_file();
        const pid_t pid = spawn({"/bin/sh", "-c",
                                    std::string("ulimit -n ") + c.limit + " && exec " + PIPEBENCH + c.args + " --quiet"},
            {CLOSED, CLOSED, err});
        EXPECT_EQ(exit_code(wait_exit(pid, std::chrono::seconds(10))), 1) << c.args;
        EXPECT_EQ(contents(err), c.said);
    }
}

// Another run measuring on the machine: the run waits for it and says so, or
// with --no-wait goes on and notes it.
TEST(Pipebench, ARunWaitsForAnotherOnTheSameMachine)
{
    const std::string path = make_temp_dir() + "/lock";
    const int held = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const std::vector<std::string> env{"PIPEBENCH_LOCK=" + path};

    const outcome at_once = run_pipebench(with({"--no-check", "--no-wait"}, ONE_QUICK_ROUND), env);
    EXPECT_EQ(exit_code(at_once.status), 0) << at_once.err;
    EXPECT_NE(at_once.out.find("another pipebench run was measuring on this machine at the same time"), std::string::npos);

    const int err = unnamed_file();
    const int out = unnamed_file();
    const pid_t pid = spawn(with({"/usr/bin/env", env[0], PIPEBENCH, "--no-check"}, ONE_QUICK_ROUND), {CLOSED, out, err});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(descendants_of(pid).empty()) << "it measured while another run held the lock";
    close(held);
    EXPECT_EQ(exit_code(wait_exit(pid)), 0);
    // It names whom it waits for: this test, which holds the lock.
    const std::string said = contents(err);
    EXPECT_EQ(said.rfind("pipebench: another pipebench run is measuring on this machine (pid " + std::to_string(getpid()) + ", ", 0), 0u) << said;
    EXPECT_NE(said.find("): waiting for it to end, at most 1800 s\n"), std::string::npos) << said;
    EXPECT_NE(contents(out).find("for another pipebench run on this machine to end"), std::string::npos);
    fs::remove_all(fs::path(path).parent_path());
}

// A matrix takes the machine's lock as a run does: --lock-timeout gives up,
// --no-wait goes on and notes it (its hosts here cannot be reached: status 1).
TEST(Pipebench, AMatrixWaitsForAnotherRunAsARunDoes)
{
    const std::string path = make_temp_dir() + "/lock";
    const int held = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const struct {
        std::string option;
        std::string out; // what standard output holds
        std::string err; // and standard error
    } cases[] = {
        {"--lock-timeout=1", "", "gave up at --lock-timeout 1\n"},
        {"--no-wait", "another pipebench run was measuring on this machine at the same time", "a: unreachable"},
    };
    for (const auto& c : cases) {
        const outcome r = run_pipebench({"matrix", "a", "b", "--ssh", "false", "--quiet", c.option}, {"PIPEBENCH_LOCK=" + path});
        EXPECT_EQ(exit_code(r.status), 1) << c.option << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << c.option << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.option << r.err;
    }
    close(held);
    fs::remove_all(fs::path(path).parent_path());
}

// Started with a signal ignored (nohup, a background job), the run keeps it so.
TEST(Pipebench, ASignalIgnoredAtTheStartStaysIgnored)
{
    const int out = unnamed_file();
    std::string command = "trap '' HUP; exec " + std::string(PIPEBENCH);
    for (const std::string& a : ONE_QUICK_ROUND)
        command += " " + a;
    const pid_t pid = spawn({"/bin/sh", "-c", command}, {CLOSED, out, 2});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, SIGHUP);
    EXPECT_EQ(exit_code(wait_exit(pid)), 0);
    EXPECT_NE(contents(out).find("pipefill | pipedrain: drain time"), std::string::npos);
}

// A sleep that no other process of the machine runs: its length names this test
// process, so that what a test finds of it is its own.
std::vector<std::string> own_sleep(const std::string& tag)
{
    return {"sleep", tag + std::to_string(getpid())};
}

// A pipeline that never ends is stopped at its deadline, the run goes on and
// fails with a line that says so, and nothing of it is left running. The
// deadline holds for the pair too, which on a loaded machine may miss it: only
// what the hang does is looked at.
TEST(Pipebench, AHangIsStoppedAtItsDeadline)
{
    const std::vector<std::string> hang = own_sleep("100");
    const std::string via = hang[0] + " " + hang[1];
    const auto began = std::chrono::steady_clock::now();
    const outcome r = run_pipebench(
        {"--via", via, "--timeout", "1", "--no-peers", "--carrier", "pipe", "--rounds", "1", "--quiet"});
    EXPECT_EQ(exit_code(r.status), 1) << r.out << r.err;
    EXPECT_NE(r.err.find("pipebench: via '" + via + "': check: timed out after 1 s\n"), std::string::npos) << r.err;
    // Its check timed out, so it is not measured: its rounds would time something else.
    EXPECT_EQ(r.err.find("via '" + via + "': round"), std::string::npos) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
    EXPECT_EQ(processes_running(hang), std::vector<pid_t>{}) << "the command outlived its run";
}

// Carriers that lie: one that passes the check and cuts the stream in a
// counted round fails there with the count; one that never ends its stream is
// stopped at the first wrong byte by the checker.
// A sanitizer's runtime reads a varying amount as a program starts, so there
// the count is known within that; elsewhere exactly.
#if defined(__SANITIZE_ADDRESS__)
const std::string CUT_COUNT = "";
#else
const std::string CUT_COUNT = "1000 bytes, not 3355443200\n";
#endif

TEST(Pipebench, ACarrierThatCutsTheStreamLaterIsAFailureNotFast)
{
    const std::string dir = make_temp_dir();
    const std::string cut
        = "if [ -e " + dir + "/seen ]; then head -c 1000; exec >&-; cat >/dev/null; else touch " + dir + "/seen; cat; fi";
    const struct {
        std::string via;
        std::string err; // a line of it
    } cases[] = {
        {cut, "pipebench: via '" + cut + "': round 1 of 1: the reader read " + CUT_COUNT},
        {"cat /dev/zero", "pipebench: via 'cat /dev/zero': not exact: differs at offset 32768\n"},
    };
    // One run, each its own contender: each fails on its own.
    // Stopped at its deadline one would say "timed out": the verdict shows the checker stopped at once.
    std::vector<std::string> args{"--timeout", "60"};
    for (const auto& c : cases)
        args.insert(args.end(), {"--via", c.via});
    const outcome r = run_pipebench(with(args, ONE_QUICK_ROUND));
    EXPECT_EQ(exit_code(r.status), 1) << r.out << r.err;
    for (const auto& c : cases)
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.via << "\n" << r.err;
    EXPECT_EQ(r.out.find("faster"), std::string::npos) << r.out;
    fs::remove_all(dir);
}

// A drain that reads the whole stream and reports a thousandth of a second is
// a failed round, named, not the fastest contender; a filter whose first byte
// comes late is believed, as its drain started then.
TEST(Pipebench, ADrainWhoseReportTheClockContradictsIsAFailure)
{
    const std::string dir = make_temp_dir();
    fs::create_directory(dir + "/liar");
    fs::create_symlink(PIPEFILL, dir + "/liar/pipefill");
    std::ofstream(dir + "/liar/pipedrain")
        << "#!/bin/sh\ncat >/dev/null\nprintf 'start 1000, finish 1001, total time 0.001000 sec\\r\\n'\n";
    fs::permissions(dir + "/liar/pipedrain", fs::perms::owner_all);
    const outcome r = run_pipebench(with({"--pair", "liar=" + dir + "/liar", "--via", "sleep 3; exec cat"}, ONE_QUICK_ROUND));
    EXPECT_EQ(exit_code(r.status), 1) << r.out << r.err;
    EXPECT_NE(r.err.find("pipebench: liar: round 1 of 1: its report says 0.001 s of a "), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("faster"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("3355"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("via 'sleep 3; exec cat': round"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("via 'sleep 3; exec cat'"), std::string::npos) << r.out;
    fs::remove_all(dir);
}

// A reader that is ssh to a host logs in untimed inside its life: its report
// of a thousandth of a second for the whole stream is still a failed round.
TEST(Pipebench, ARemoteDrainWhoseReportTheClockContradictsIsAFailure)
{
    const std::string dir = make_temp_dir();
    const std::string bin = fs::path(PIPEBENCH).parent_path().string() + ":" + fs::path(PIPEFILL).parent_path().string()
        + ":" + fs::path(PIPEDRAIN).parent_path().string();
    std::ofstream(dir + "/ssh") << "#!/bin/sh\nfor c; do :; done\nif [ \"$c\" = pipedrain ]; then\n"
                                   "  cat >/dev/null\n  printf 'start 1000, finish 1001, total time 0.001000 sec\\r\\n'\n"
                                   "  exit 0\nfi\nPATH=" << bin << ":$PATH exec /bin/sh -c \"$c\"\n";
    fs::permissions(dir + "/ssh", fs::perms::owner_all);
    const outcome r = run_pipebench(with({"--remote", "somehost", "--ssh", dir + "/ssh", "--no-check"}, ONE_QUICK_ROUND));
    EXPECT_EQ(exit_code(r.status), 1) << r.out << r.err;
    EXPECT_NE(r.err.find("pipebench: to somehost: round 1 of 1: its report says 0.001 s of a "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("from somehost: round"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("3355"), std::string::npos) << r.out;
    fs::remove_all(dir);
}

// What a carrier's command starts, at any depth and in a session of its own,
// ends with the run, even when the run is killed outright.
TEST(Pipebench, NothingACommandStartsOutlivesTheRun)
{
    const std::vector<std::string> sleeper = own_sleep("765");
    const std::string marker = sleeper[0] + " " + sleeper[1];
    for (const int sig : {0, SIGINT, SIGKILL}) {
        const std::string via = "(setsid " + marker + " &) ; (" + marker + " &) ; cat";
        const int out = unnamed_file();
        const pid_t pid = spawn(with({PIPEBENCH, "--via", via, "--no-check"}, ONE_QUICK_ROUND), {CLOSED, out, 2});
        if (sig) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (processes_running(sleeper).empty() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            kill(pid, sig);
        }
        wait_exit(pid);
        close(out);
        const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!processes_running(sleeper).empty() && std::chrono::steady_clock::now() < settled)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::vector<pid_t> left = processes_running(sleeper);
        EXPECT_EQ(left, std::vector<pid_t>{}) << "left running after signal " << sig;
        for (const pid_t p : left)
            kill(p, SIGKILL);
    }
}

TEST(Pipebench, UsageErrorsExitTwo)
{
    const struct {
        std::vector<std::string> args;
        std::string first_line;
    } cases[] = {
        {{"--rounds", "5abc"}, "pipebench: --rounds: not a whole number: 5abc"},
        {{"--carrier", "pigeon"}, "pipebench: --carrier: unknown carrier (pipe, pipe-1m, fifo, unix, tcp, file): pigeon"},
        {{"--cpus", "99999"}, "pipebench: --cpus: processor 99999 is not allowed here (allowed: "},
        {{"compare"}, "pipebench: compare: needs a baseline and at least one other run"},
        {{"-x"}, "pipebench: unknown option: -x\n"},
        // A mistyped option or command: the nearest, among the command's own.
        {{"--round", "5"}, "pipebench: unknown option: --round (did you mean --rounds?)\n"},
        {{"--rounsd", "5"}, "pipebench: unknown option: --rounsd (did you mean --rounds?)\n"},
        {{"--prec", "3"}, "pipebench: unknown option: --prec (did you mean --precision?)\n"},
        {{"--no", "3"}, "pipebench: unknown option: --no\n"},
        {{"compare", "a.json", "b.json", "--fail-if-slowr", "5"},
            "pipebench: unknown option: --fail-if-slowr (did you mean --fail-if-slower?)\n"},
        {{"comapre", "a.json", "b.json"}, "pipebench: unknown command: comapre (did you mean compare?)\n"},
        {{"matrx", "a", "b"}, "pipebench: unknown command: matrx (did you mean matrix?)\n"},
        {{"zebra"}, "pipebench: unexpected argument: zebra\n"},
        // One form on standard output, as with any other clash.
        {{"--csv", "--markdown"}, "pipebench: --markdown: not with --csv: one form on standard output\n"},
        {{"send", "192.0.2.1:99999"}, "pipebench: send: "},
        {{"matrix", "a", "b", "--cell-timeout", "1e9"}, "pipebench: --cell-timeout: out of range (1 to 86400): 1e9"},
        {{"matrix", "--hosts", "/"}, "pipebench: --hosts: cannot read /: is a directory"},
    };
    for (const auto& c : cases) {
        const outcome r = run_pipebench(c.args, {}, std::chrono::seconds(30));
        EXPECT_EQ(exit_code(r.status), 2) << c.args.front() << ": " << r.err;
        EXPECT_EQ(r.err.rfind(c.first_line, 0), 0u) << r.err;
        EXPECT_NE(r.err.find("\nTry 'pipebench --help' for more information.\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// An inventory without end is refused once it is larger than any inventory,
// in the memory a program this size takes, not read until memory runs out.
TEST(Pipebench, AnInventoryWithoutEndIsRefusedInBoundedMemory)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "a sanitized program reserves terabytes of address space: no limit on it can be set";
#endif
    if (access("/usr/bin/prlimit", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/prlimit here";
    const int out = unnamed_file();
    const int err = unnamed_file();
    const pid_t pid = spawn({"/usr/bin/prlimit", "--as=536870912", PIPEBENCH, "matrix", "--hosts", "/dev/zero", "a", "b"},
        {CLOSED, out, err});
    const int status = wait_exit(pid, std::chrono::seconds(60));
    const std::string said = contents(err);
    close(out);
    EXPECT_EQ(exit_code(status), 2) << said;
    EXPECT_EQ(said.rfind("pipebench: --hosts: cannot read /dev/zero: larger than 4 MiB\n", 0), 0u) << said;
}

// Ctrl+C while the hosts are asked says what it stopped.
TEST(Pipebench, ASignalWhileAskingTheHostsIsSaid)
{
    const std::string dir = make_temp_dir();
    std::ofstream(dir + "/ssh") << "#!/bin/sh\nexec sleep 60\n";
    fs::permissions(dir + "/ssh", fs::perms::owner_all);
    const int out = unnamed_file();
    const int err = unnamed_file();
    const pid_t pid = spawn({PIPEBENCH, "matrix", "--quiet", "--ssh", dir + "/ssh", "192.0.2.1", "192.0.2.2"}, {CLOSED, out, err});
    usleep(1500 * 1000);
    kill(pid, SIGINT);
    const int status = wait_exit(pid, std::chrono::seconds(60));
    const std::string said = contents(err);
    close(out);
    EXPECT_EQ(exit_code(status), 128 + SIGINT) << said;
    EXPECT_EQ(said, "pipebench: matrix: interrupted by SIGINT while asking the hosts: no cell was measured\n");
    fs::remove_all(dir);
}

TEST(Pipebench, OneAllowedProcessorHoldsBothSides)
{
    const std::string taskset = find_program("taskset");
    if (taskset.empty())
        GTEST_SKIP() << "no taskset";
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::size_t cpu = 0;
    while (!CPU_ISSET(cpu, &allowed))
        ++cpu;
    const int out = unnamed_file();
    const pid_t pid = spawn(with({taskset, "-c", std::to_string(cpu), PIPEBENCH, "--no-check"}, ONE_QUICK_ROUND),
        {CLOSED, out, 2});
    EXPECT_EQ(exit_code(wait_exit(pid)), 0);
    const std::string text = contents(out);
    EXPECT_NE(text.find("both sides on processor " + std::to_string(cpu) + ", the only one allowed"), std::string::npos)
        << text;
}

// Both sides on one processor: a --via filter runs there too, not on whichever
// processor is free.
TEST(Pipebench, AFilterRunsOnTheProcessorOfBothSides)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::size_t cpu = CPU_SETSIZE - 1;
    while (cpu > 0 && !CPU_ISSET(cpu, &allowed))
        --cpu;
    const std::string dir = make_temp_dir();
    const std::string via = "grep Cpus_allowed_list /proc/self/status > " + dir + "/cpus; exec cat";
    const outcome r = run_pipebench(with({"--via", via, "--no-check", "--cpus", std::to_string(cpu)}, ONE_QUICK_ROUND));
    EXPECT_EQ(exit_code(r.status), 0) << r.err;
    std::ifstream seen(dir + "/cpus");
    std::string line;
    std::getline(seen, line);
    EXPECT_EQ(line, "Cpus_allowed_list:\t" + std::to_string(cpu));
    fs::remove_all(dir);
}

// The rules of --rounds auto run through the fake runner (the rounds' tests);
// here one real run that time ends, read back from its JSON.
TEST(Pipebench, AutoRoundsStopAtTheTime)
{
    const std::vector<std::string> pair_only{"--carrier", "pipe", "--no-peers", "--warmup", "0", "--no-check", "--quiet"};
    const std::string dir = make_temp_dir();
    const outcome hurried
        = run_pipebench(with({"--rounds", "auto", "--max-time", "1", "--json", dir + "/run.json"}, pair_only));
    ASSERT_EQ(exit_code(hurried.status), 0) << hurried.err;
    EXPECT_NE(hurried.out.find("(time: 1 s passed after "), std::string::npos) << hurried.out;
    const read_result r = parse_record(slurp(dir + "/run.json"));
    fs::remove_all(dir);
    ASSERT_EQ(r.error, "") << hurried.out;
    EXPECT_GE(r.record.rounds, 1);
    EXPECT_TRUE(r.record.rounds_auto);
    EXPECT_NE(r.record.ended_by.find("; +-3.0% not reached ("), std::string::npos) << r.record.ended_by;
}

// A signal in the middle of a round: the children go, every file and directory
// the run made goes, and the status says which signal it was.
TEST(Pipebench, SignalsLeaveNothingBehind)
{
    const struct {
        int signal;
        int status;
    } cases[] = {{SIGINT, 128 + SIGINT}, {SIGTERM, 128 + SIGTERM}, {SIGHUP, 128 + SIGHUP}, {SIGKILL, -1}};
    for (const auto& c : cases) {
        const std::string temp = make_temp_dir();
        const std::string files = make_temp_dir();
        const int out = unnamed_file();
        const pid_t pid = spawn({"/usr/bin/env", "COLUMNS=10000", "TMPDIR=" + temp, PIPEBENCH, "--carrier", "file", "--no-peers",
                                    "--file-dir", files, "--rounds", "3", "--quiet"},
            {CLOSED, out, 2});
        // Wait for the file carrier's writer: then a round is surely under way.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (holders_of(files).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_NE(holders_of(files), "") << "the file carrier never started";
        kill(pid, c.signal);
        const int status = wait_exit(pid, std::chrono::seconds(30));
        const std::string told = contents(out);
        if (c.status > 0) {
            EXPECT_EQ(exit_code(status), c.status) << strsignal(c.signal);
            // What was measured before the signal is still told, marked.
            EXPECT_NE(told.find(std::string("(interrupted by SIG") + sigabbrev_np(c.signal) + ")"), std::string::npos)
                << told;
            EXPECT_EQ(entries_of(temp), "") << strsignal(c.signal);
            EXPECT_EQ(entries_of(files), "") << strsignal(c.signal);
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal);
        }
        // SIGKILL cannot be caught: the children die with the harness (and
        // whatever they held with them), but its empty private directories stay.
        const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((!holders_of(files).empty() || !holders_of(temp).empty()) && std::chrono::steady_clock::now() < settled)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(holders_of(files), "") << strsignal(c.signal);
        EXPECT_EQ(holders_of(temp), "") << strsignal(c.signal);
        for (const std::string& dir : {temp, files})
            for (const auto& e : fs::recursive_directory_iterator(dir))
                EXPECT_TRUE(e.is_directory()) << e.path() << " left behind after " << strsignal(c.signal);
        // The next run removes what a run killed outright left.
        const outcome next = run_pipebench({"--help"}, {"TMPDIR=" + temp});
        EXPECT_EQ(exit_code(next.status), 0);
        if (c.status < 0) {
            EXPECT_NE(entries_of(temp), "");
            run_pipebench(with({"--no-check", "--file-dir", files}, ONE_QUICK_ROUND), {"TMPDIR=" + temp});
            EXPECT_EQ(entries_of(temp), "");
            EXPECT_EQ(entries_of(files), "");
        }
        fs::remove_all(temp);
        fs::remove_all(files);
    }
}

// Names that an attacker might guess are never followed: what the run makes is
// private, made afresh, and gone at the end. The carriers that make names, a
// FIFO in the scratch directory and the file carrier's directory, each once:
// the check makes them as a round does.
TEST(Pipebench, PlantedSymlinksAreNotFollowed)
{
    const std::string temp = make_temp_dir();
    const std::string files = make_temp_dir();
    const std::string victim = temp + "/victim";
    std::ofstream(victim) << "precious";
    const std::vector<std::string> planted{"pipebench-stream", "stream", "fifo", "errors", "pipebench-XXXXXX"};
    for (const std::string& dir : {temp, files})
        for (const std::string& name : planted)
            fs::create_symlink(victim, dir + "/" + name);

    const outcome r = run_pipebench({"--carrier", "fifo", "--carrier", "file", "--no-peers", "--file-dir", files,
                                        "--no-check", "--rounds", "1", "--warmup", "0", "--quiet"},
        {"TMPDIR=" + temp});
    EXPECT_EQ(exit_code(r.status), 0) << r.out << r.err;
    EXPECT_EQ(slurp(victim), "precious");
    std::string names;
    for (const std::string& name : planted)
        names += name + " ";
    EXPECT_EQ(entries_of(files).size(), names.size()) << entries_of(files);
    EXPECT_EQ(entries_of(temp).size(), names.size() + std::string("victim ").size()) << entries_of(temp);
    for (const std::string& dir : {temp, files})
        for (const std::string& name : planted)
            EXPECT_EQ(fs::read_symlink(dir + "/" + name), victim);
    fs::remove_all(temp);
    fs::remove_all(files);
}

// An sshd of the test's own on a loopback port, with keys it makes; stopped by
// its process id.
class Remote : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string sshd = "/usr/sbin/sshd";
        ssh_keygen_ = find_program("ssh-keygen");
        if (geteuid() != 0 || access(sshd.c_str(), X_OK) != 0 || ssh_keygen_.empty() || find_program("ssh").empty())
            GTEST_SKIP() << "needs root, sshd, ssh and ssh-keygen";
        dir_ = make_temp_dir();
        fs::create_directories("/run/sshd"); // sshd's privilege separation wants it
        keygen(dir_ + "/host_key");
        keygen(dir_ + "/user_key");
        fs::copy_file(dir_ + "/user_key.pub", dir_ + "/authorized_keys");

        // The remote side finds the programs under test on its PATH.
        fs::create_directory(dir_ + "/bin");
        for (const char* program : {PIPEFILL, PIPEDRAIN, PIPEBENCH})
            fs::create_symlink(program, dir_ + "/bin/" + fs::path(program).filename().string());

        port_ = free_loopback_port();
        std::ofstream(dir_ + "/sshd_config") << "Port " << port_ << "\nListenAddress 127.0.0.1\n"
                                             << "HostKey " << dir_ << "/host_key\n"
                                             << "AuthorizedKeysFile " << dir_ << "/authorized_keys\n"
                                             << "PidFile none\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                             << "PermitRootLogin prohibit-password\n"
                                             << "SetEnv PATH=" << dir_ << "/bin:/usr/bin:/bin\n";
        // Detached: it dies with this process even if TearDown never runs.
        sshd_ = spawn({sshd, "-D", "-e", "-f", dir_ + "/sshd_config"}, {CLOSED, CLOSED, CLOSED}, spawn_mode::detached);
        ASSERT_TRUE(wait_for_port()) << "sshd did not listen on port " << port_;
        ssh_ = ssh_command(port_);
    }

    void TearDown() override
    {
        if (sshd_ > 0) {
            kill(sshd_, SIGTERM);
            wait_exit(sshd_, std::chrono::seconds(10));
        }
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    std::string ssh_command(int port) const
    {
        return "ssh -F /dev/null -p " + std::to_string(port) + " -i " + dir_
            + "/user_key -c aes128-gcm@openssh.com -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR";
    }

    int port_ = 0;
    std::string ssh_;

private:
    void keygen(const std::string& path)
    {
        const pid_t pid = spawn({ssh_keygen_, "-q", "-t", "ed25519", "-N", "", "-f", path}, {CLOSED, CLOSED, 2});
        ASSERT_EQ(exit_code(wait_exit(pid)), 0);
    }

    bool wait_for_port() const
    {
        for (int tries = 0; tries < 500; ++tries) {
            const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<std::uint16_t>(port_));
            const bool up = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            close(s);
            if (up)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string dir_;
    std::string ssh_keygen_;
    pid_t sshd_ = -1;
};

TEST_F(Remote, BothDirectionsAreMeasuredAndChecked)
{
    const std::string json = make_temp_dir() + "/run.json";
    const outcome r = run_pipebench(with({"--remote", "127.0.0.1", "--ssh", ssh_, "--json", json}, ONE_QUICK_ROUND));
    ASSERT_EQ(exit_code(r.status), 0) << r.out << r.err;
    const read_result run = parse_record(slurp(json));
    fs::remove_all(fs::path(json).parent_path());
    ASSERT_EQ(run.error, "") << r.out;
    EXPECT_EQ(run.record.remote_version.rfind("pipebench ", 0), 0u) << run.record.remote_version;
    for (const std::string direction : {"to 127.0.0.1", "from 127.0.0.1"}) {
        ASSERT_NE(run.record.find(direction + ": drain time"), nullptr) << direction << "\n" << r.out;
        bool checked = false;
        for (const carrier_check& c : run.record.checks)
            checked = checked || (c.carrier == direction && c.exact());
        EXPECT_TRUE(checked) << direction << "\n" << r.out;
    }
}

// An ssh that fails for any other reason says how, not that the package is missing.
TEST(Pipebench, ARemoteThatFailsSaysHow)
{
    const outcome r = run_pipebench(with({"--remote", "somewhere", "--ssh", "false"}, ONE_QUICK_ROUND));
    EXPECT_EQ(exit_code(r.status), 1) << r.out << r.err;
    EXPECT_EQ(r.err, "pipebench: --remote somewhere: 'false' exited 1\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(Remote, AHostThatCannotBeReachedIsAFailure)
{
    const outcome r = run_pipebench(with({"--remote", "127.0.0.1", "--ssh", ssh_command(free_loopback_port())}, ONE_QUICK_ROUND));
    EXPECT_EQ(exit_code(r.status), 1) << r.out << r.err;
    EXPECT_EQ(r.err.rfind("pipebench: --remote 127.0.0.1: cannot reach it with 'ssh -F /dev/null -p ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
}

} // namespace

namespace {

// pipebench check says a failed check as its own message, on standard error
// with status 1; the whole stream is "ok, exact" on standard output, as a run
// reads it from a far host.
TEST(Pipebench, CheckSaysItsVerdictAsItsOwn)
{
    const int empty = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(empty, 0);
    const int out = unnamed_file();
    const int err = unnamed_file();
    EXPECT_EQ(exit_code(wait_exit(spawn({PIPEBENCH, "check"}, {empty, out, err}))), 1);
    close(empty);
    EXPECT_EQ(contents(out), "");
    EXPECT_EQ(contents(err), "pipebench: wrong length: 0 bytes, not 3355443200\n");

    const int out2 = unnamed_file();
    const int err2 = unnamed_file();
    const pid_t pid = spawn({"/bin/sh", "-c", "\"$1\" | \"$2\" check", "sh", PIPEFILL, PIPEBENCH}, {CLOSED, out2, err2});
    EXPECT_EQ(exit_code(wait_exit(pid)), 0);
    EXPECT_EQ(contents(out2), "ok, exact\n");
    EXPECT_EQ(contents(err2), "");
}

} // namespace
