// pipebench: measure pipefill | pipedrain against the dd pair people use instead and
// against a zero-copy pair (the machine's ceiling), and through several carriers.
// Rounds are interleaved; every figure is the median, min and max over the rounds.

#include "block_stream.h"
#include "process.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace {

// The stream is 32768 * 102400 = 3355443200 bytes, which a double holds exactly; a total time of 2
// s comes out as 1.68 GB/s.
constexpr auto STREAM_BYTES = static_cast<double>(STREAM_SIZE);

// The processors stay text because launch takes them as arguments; "-" tells it not to pin. parse
// sets both to "-" or neither, so placement need only look at the writer's.
struct options {
    int rounds = 5;
    std::string writer_cpu = "-";
    std::string reader_cpu = "-";
    bool csv = false;
    bool check = false;
};

[[noreturn]] void usage(int status)
{
    std::fprintf(status ? stderr : stdout,
        "usage: pipebench [--rounds N] [--cpus A,B | --cpus A | --no-pin] [--check] [--csv]\n"
        "  --rounds N   interleaved rounds (default 5)\n"
        "  --cpus A,B   pin the writer to processor A and the reader to B\n"
        "               (default: the first two processors this process may use)\n"
        "  --cpus A     pin both to processor A\n"
        "  --no-pin     let the scheduler place them\n"
        "  --check      also check every byte that arrives through each carrier\n"
        "  --csv        print CSV instead of a table\n");
    std::exit(status);
}

[[noreturn]] void fail(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

options parse(int argc, char** argv)
{
    options opt;
    std::vector<int> allowed;
    cpu_set_t mask;
    // The affinity mask keeps the defaults to processors this process may use: with 2, 5 and 7
    // allowed, the writer gets 2 and the reader 5. With fewer than two allowed, both stay
    // unpinned.
    if (sched_getaffinity(0, sizeof mask, &mask) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(static_cast<std::size_t>(cpu), &mask))
                allowed.push_back(cpu);
    if (allowed.size() >= 2) {
        opt.writer_cpu = std::to_string(allowed[0]);
        opt.reader_cpu = std::to_string(allowed[1]);
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            opt.rounds = std::atoi(argv[++i]);
            // atoi gives 0 for text that is not a number, so this refuses "--rounds x" too. At
            // least one round means that each figure printed has a value to take a median of.
            if (opt.rounds < 1)
                usage(2);
        } else if (arg == "--cpus" && i + 1 < argc) {
            const std::string cpus = argv[++i];
            const auto comma = cpus.find(',');
            opt.writer_cpu = cpus.substr(0, comma);
            // "2,3" gives writer 2 and reader 3; "4" has no comma, so both sides get 4. In "1,2,3"
            // the reader becomes "2,3", which the digit test below refuses.
            opt.reader_cpu = comma == std::string::npos ? opt.writer_cpu : cpus.substr(comma + 1);
            for (const std::string& cpu : {opt.writer_cpu, opt.reader_cpu})
                if (cpu.empty() || cpu.find_first_not_of("0123456789") != std::string::npos)
                    usage(2);
        } else if (arg == "--no-pin") {
            opt.writer_cpu = std::string(1, '-');
            opt.reader_cpu = opt.writer_cpu;
        } else if (arg == "--check") {
            opt.check = true;
        } else if (arg == "--csv") {
            opt.csv = true;
        } else if (arg == "-h" || arg == "--help") {
            usage(0);
        } else {
            usage(2);
        }
    }
    return opt;
}

// What one program cost, as its launcher saw it.
struct cost {
    double user_s = 0;
    double system_s = 0;
    double maxrss_kib = 0;
    int status = 0;
};

// A started launch process and the read end of the pipe its cost line comes through. finish must
// be called once for each, to close the descriptor and reap the process.
struct launched {
    pid_t pid;
    int report;
};

// Returns without waiting for the program, so that run_pipeline can have both sides running at
// once.
launched launch(const std::string& cpu, const std::vector<std::string>& argv, int in, int out)
{
    pipe_ends report;
    // The "3" is launch's REPORT_FD and must match the place of report.write in the descriptor
    // list below, counted from 0.
    std::vector<std::string> full{LAUNCH, cpu, "3"};
    full.insert(full.end(), argv.begin(), argv.end());
    const pid_t pid = spawn(full, {in, out, STDERR_FILENO, report.write});
    const int fd = report.read;
    // The read end now belongs to the returned value, and finish closes it.
    report.read = -1;
    return {pid, fd};
}

cost finish(const launched& child)
{
    // The line is written once the program has ended, and reading stops when launch exits. launch
    // marks this descriptor close-on-exec, so the program itself cannot hold it open.
    const std::string line = read_all(child.report);
    close(child.report);
    int status = 0;
    waitpid(child.pid, &status, 0);
    long long user_us = 0;
    long long system_us = 0;
    long maxrss = 0;
    if (std::sscanf(line.c_str(), "%lld %lld %ld", &user_us, &system_us, &maxrss) != 3)
        throw std::runtime_error("launch reported nothing");
    // Microseconds become seconds: 1500000 reads as 1.5. launch exits as its program did, or with
    // 128 plus the signal number if that was killed; the plain 128 is for launch itself dying by a
    // signal.
    return {static_cast<double>(user_us) / 1e6, static_cast<double>(system_us) / 1e6,
        static_cast<double>(maxrss), WIFEXITED(status) ? WEXITSTATUS(status) : 128};
}

// The two ends of a carrier: the writer's and the reader's descriptor.
struct ends {
    int write = -1;
    int read = -1;
    void close_both()
    {
        if (write >= 0)
            close(write);
        if (read >= 0)
            close(read);
    }
};

// pipe2 puts the read end first, the reverse of the order in ends. Without close-on-exec a child
// could inherit a stray write end, and the reader would not see the stream end.
ends make_pipe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        fail("pipe2");
    return {fds[1], fds[0]};
}

ends make_fifo(const std::string& dir)
{
    const std::string path = dir + "/fifo";
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0600) != 0)
        fail("mkfifo");
    // The read end first, without waiting for a writer; then back to blocking.
    const int read_end = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // With a read end already open, this returns at once instead of waiting for a reader.
    const int write_end = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (read_end < 0 || write_end < 0)
        fail("open " + path);
    // Without this the reader would get EAGAIN whenever it found the FIFO empty.
    fcntl(read_end, F_SETFL, 0);
    // The open descriptors keep the FIFO alive without its name. Removing the name frees it for
    // the next round and leaves the directory empty for main's rmdir.
    unlink(path.c_str());
    return {write_end, read_end};
}

ends make_unix_socket()
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        fail("socketpair");
    return {fds[0], fds[1]};
}

ends make_tcp_loopback()
{
    const tcp_connection connection = connect_over_loopback();
    return {connection.client, connection.server};
}

double seconds_since(std::chrono::steady_clock::time_point began)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// out is the reader's standard output: pipedrain's report line or blockcheck's two numbers. Where
// there was no writer, its cost stays all zero with status 0, which succeeded accepts.
struct pipeline {
    double wall_s;
    std::string out;
    cost writer;
    cost reader;
};

// Run writer | reader through the carrier (no writer: the carrier is ready), and
// close the carrier's ends.
pipeline run_pipeline(const options& opt, const std::vector<std::string>& writer,
    const std::vector<std::string>& reader, ends carrier, int null)
{
    pipe_ends out;
    // The clock runs from before the first launch until both sides are reaped, so wall_s includes
    // starting the processes.
    const auto began = std::chrono::steady_clock::now();
    const launched w = writer.empty() ? launched{-1, -1} : launch(opt.writer_cpu, writer, null, carrier.write);
    const launched r = launch(opt.reader_cpu, reader, carrier.read, out.write);
    // The parent's copies have to go before it waits. While it held the write end, the reader
    // would never see the stream end; while it held the read end, a writer whose reader had died
    // would block instead of getting a broken pipe.
    carrier.close_both();
    out.close_write();
    pipeline run{};
    run.out = read_all(out.read);
    if (!writer.empty())
        run.writer = finish(w);
    run.reader = finish(r);
    run.wall_s = seconds_since(began);
    return run;
}

// The same with a regular file between them: written whole, then drained.
struct file_run {
    double write_s;
    cost writer;
    pipeline drain;
};

// run_pipeline closes file as part of the carrier, so it must not be closed again here. The
// writer's status is left in the result for the caller.
file_run run_through_file(const options& opt, const std::string& path, const std::vector<std::string>& reader,
    int null)
{
    const int file = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0)
        fail("open " + path);
    const auto began = std::chrono::steady_clock::now();
    file_run run{};
    run.writer = finish(launch(opt.writer_cpu, {PIPEFILL}, null, file));
    run.write_s = seconds_since(began);
    // The children share this descriptor's file offset, which the writer leaves at the end of the
    // data; without going back to 0 the reader would find nothing.
    lseek(file, 0, SEEK_SET);
    run.drain = run_pipeline(opt, {}, reader, {-1, file}, null);
    unlink(path.c_str());
    return run;
}

// The reference may be to a temporary, so a caller has to copy the result within the same
// statement, as one_round does.
const pipeline& succeeded(const pipeline& run, const char* what)
{
    if (run.writer.status != 0 || run.reader.status != 0)
        throw std::runtime_error(std::string(what) + " failed");
    return run;
}

// User and system time of both sides.
double cpu_s(const pipeline& run)
{
    return run.writer.user_s + run.writer.system_s + run.reader.user_s + run.reader.system_s;
}

struct report_line {
    double start_ms;
    double total_s;
};

// "start 5, finish 1505, total time 1.500000 sec" gives 5 ms and 1.5 s. The finish reading must be
// there for the count of 3, but its value is dropped.
report_line parse_report(const std::string& out)
{
    unsigned long start = 0;
    unsigned long finish = 0;
    double total = 0;
    if (std::sscanf(out.c_str(), "start %lu, finish %lu, total time %lf sec", &start, &finish, &total) != 3)
        throw std::runtime_error("no report line in: " + out);
    return {static_cast<double>(start), total};
}

// Figures in the order they are first recorded, each with one value per round.
struct figure {
    std::string name;
    std::string unit;
    std::vector<double> values;
};

struct figures {
    std::vector<figure> all;
    // The name is the key: a known one gets another value and keeps its first unit. One call per
    // name in a round makes values[i] the value of round i.
    void add(const std::string& name, const std::string& unit, double value)
    {
        for (auto& f : all) {
            if (f.name == name) {
                f.values.push_back(value);
                return;
            }
        }
        all.push_back({name, unit, {value}});
    }
};

// Sorts a copy, so the figure keeps its values in round order. {3, 1, 2} gives 2 and {1, 2, 3, 10}
// gives 2.5; v must not be empty.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string dd_path()
{
    const std::string dd = find_program("dd");
    if (dd.empty())
        throw std::runtime_error("dd is not on PATH");
    return dd;
}

// /dev/shm is normally held in memory, which keeps a disk out of the file figures. Wherever the
// file lands, it needs about 3.4 GB of room.
std::string file_dir()
{
    struct stat st{};
    if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0)
        return "/dev/shm";
    const char* tmp = std::getenv("TMPDIR");
    return tmp ? tmp : "/tmp";
}

// The carriers set up between two processes, by name.
std::vector<std::pair<std::string, std::function<ends()>>> carriers(const std::string& dir)
{
    // These are functions, so a carrier's descriptors are opened only when its turn comes.
    // one_round looks for the name "pipe" to avoid running that carrier twice.
    return {
        {"pipe", make_pipe},
        {"FIFO", [dir] { return make_fifo(dir); }},
        {"UNIX stream socket", make_unix_socket},
        {"TCP loopback", make_tcp_loopback},
    };
}

void one_round(const options& opt, figures& fig, int null, const std::string& dir)
{
    const std::string dd = dd_path();

    // The pair through a pipe.
    const pipeline pair = succeeded(run_pipeline(opt, {PIPEFILL}, {PIPEDRAIN}, make_pipe(), null), "pipefill | pipedrain");
    const report_line report = parse_report(pair.out);
    fig.add("pair: pipedrain's total time", "s", report.total_s);
    fig.add("pair: wall time", "s", pair.wall_s);
    fig.add("pair: throughput", "GB/s", STREAM_BYTES / report.total_s / 1e9);
    fig.add("pair: CPU, both sides", "s", cpu_s(pair));

    // The usual alternative: same bytes, same block size.
    const pipeline dd_pair = succeeded(run_pipeline(opt, {dd, "if=/dev/zero", "bs=32k", "count=102400", "status=none"},
        {dd, "of=/dev/null", "bs=32k", "status=none"}, make_pipe(), null), "the dd pair");
    fig.add("dd pair: wall time", "s", dd_pair.wall_s);
    // dd prints no report line, so its throughput rests on wall time, start-up included, while the
    // pair's rests on pipedrain's own total.
    fig.add("dd pair: throughput", "GB/s", STREAM_BYTES / dd_pair.wall_s / 1e9);
    fig.add("dd pair: CPU, both sides", "s", cpu_s(dd_pair));

    // The ceiling: the same blocks moved without a copy.
    const pipeline zero = succeeded(run_pipeline(opt, {ZEROCOPY_FILL}, {ZEROCOPY_DRAIN}, make_pipe(), null), "the zero-copy pair");
    const report_line zero_report = parse_report(zero.out);
    fig.add("zero-copy pair: wall time", "s", zero.wall_s);
    fig.add("zero-copy pair: throughput", "GB/s", STREAM_BYTES / zero_report.total_s / 1e9);

    fig.add("pair / dd pair (wall time)", "ratio", pair.wall_s / dd_pair.wall_s);
    // Both move the same bytes, so the ratio of throughputs is the times turned over: 0.5 s for
    // zero-copy and 2 s for the pair give 0.25, a quarter of the ceiling.
    fig.add("pair / zero-copy (throughput)", "ratio", zero_report.total_s / report.total_s);

    // What the instrument itself costs.
    fig.add("pipefill user CPU", "s", pair.writer.user_s);
    fig.add("pipefill system CPU", "s", pair.writer.system_s);
    fig.add("pipefill user CPU / wall", "%", 100 * pair.writer.user_s / pair.wall_s);
    fig.add("pipedrain user CPU", "s", pair.reader.user_s);
    fig.add("pipedrain system CPU", "s", pair.reader.system_s);
    fig.add("pipedrain user CPU / wall", "%", 100 * pair.reader.user_s / pair.wall_s);
    fig.add("pipefill peak resident", "KiB", pair.writer.maxrss_kib);
    fig.add("pipedrain peak resident", "KiB", pair.reader.maxrss_kib);
    fig.add("pipedrain's start reading", "ms", report.start_ms);
    fig.add("wall time - total time", "ms", 1000 * (pair.wall_s - report.total_s));

    // Carriers.
    for (const auto& [name, make] : carriers(dir)) {
        if (name == "pipe") {
            fig.add("carrier pipe", "GB/s", STREAM_BYTES / report.total_s / 1e9);
            continue;
        }
        const pipeline run = succeeded(run_pipeline(opt, {PIPEFILL}, {PIPEDRAIN}, make(), null), name.c_str());
        fig.add("carrier " + name, "GB/s", STREAM_BYTES / parse_report(run.out).total_s / 1e9);
    }
    const file_run file = run_through_file(opt, file_dir() + "/pipebench-stream", {PIPEDRAIN}, null);
    // The drain's pipeline carries no writer, so succeeded cannot see a failed fill; that needs
    // this test.
    if (file.writer.status != 0)
        throw std::runtime_error("pipefill into a file failed");
    succeeded(file.drain, "pipedrain from a file");
    fig.add("carrier file in " + file_dir() + ": write", "GB/s", STREAM_BYTES / file.write_s / 1e9);
    fig.add("carrier file in " + file_dir() + ": drain", "GB/s",
        STREAM_BYTES / parse_report(file.drain.out).total_s / 1e9);
}

// Run the stream through each carrier into blockcheck: did it arrive whole and right?
std::vector<std::pair<std::string, std::string>> check_carriers(const options& opt, int null, const std::string& dir)
{
    // blockcheck prints the length and the first bad offset. "3355443200 3355443200" is exact,
    // "1000 1000" is a wrong length, and "1000 10" differs at offset 10, because a wrong byte is
    // reported ahead of the length. blockcheck exits 1 on a mismatch, so these runs do not go
    // through succeeded, which would throw.
    auto verdict = [](const pipeline& run) {
        unsigned long long length = 0;
        unsigned long long first_bad = 0;
        if (std::sscanf(run.out.c_str(), "%llu %llu", &length, &first_bad) != 2)
            return std::string("no answer from blockcheck");
        if (first_bad < length)
            return "differs at offset " + std::to_string(first_bad);
        if (length != STREAM_SIZE)
            return "wrong length " + std::to_string(length);
        return std::string("ok, exact");
    };
    std::vector<std::pair<std::string, std::string>> results;
    for (const auto& [name, make] : carriers(dir))
        results.emplace_back(name, verdict(run_pipeline(opt, {PIPEFILL}, {BLOCKCHECK}, make(), null)));
    const file_run file = run_through_file(opt, file_dir() + "/pipebench-check", {BLOCKCHECK}, null);
    results.emplace_back("file in " + file_dir(), verdict(file.drain));
    return results;
}

std::string machine()
{
    std::string cpu = "unknown processor";
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("model name", 0) == 0) {
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    }
    utsname name{};
    uname(&name);
    char date[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&now));
    return cpu + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " processors, Linux "
        + name.release + ", " + date;
}

std::string placement(const options& opt)
{
    if (opt.writer_cpu == "-")
        return "not pinned";
    if (opt.writer_cpu == opt.reader_cpu)
        return "both pinned to processor " + opt.writer_cpu;
    return "writer pinned to processor " + opt.writer_cpu + ", reader to " + opt.reader_cpu;
}

void print(const options& opt, const figures& fig, const std::vector<std::pair<std::string, std::string>>& checks)
{
    if (opt.csv) {
        std::printf("figure,unit,median,min,max,rounds,placement\n");
        for (const auto& f : fig.all) {
            const auto [lo, hi] = std::minmax_element(f.values.begin(), f.values.end());
            // Names and placement are quoted because some hold a comma, as in "pair: CPU, both
            // sides".
            std::printf("\"%s\",%s,%.4f,%.4f,%.4f,%zu,\"%s\"\n", f.name.c_str(), f.unit.c_str(), median(f.values),
                *lo, *hi, f.values.size(), placement(opt).c_str());
        }
        // A check row keeps the seven columns of the header, with the verdict in the median's
        // place.
        for (const auto& [carrier, verdict] : checks)
            std::printf("\"check %s\",,\"%s\",,,,\n", carrier.c_str(), verdict.c_str());
        return;
    }
    std::printf("%s\n%d interleaved rounds; %s\n\n", machine().c_str(), opt.rounds, placement(opt).c_str());
    std::printf("%-44s %-6s %10s %10s %10s\n", "figure", "unit", "median", "min", "max");
    for (const auto& f : fig.all) {
        const auto [lo, hi] = std::minmax_element(f.values.begin(), f.values.end());
        std::printf("%-44s %-6s %10.3f %10.3f %10.3f\n", f.name.c_str(), f.unit.c_str(), median(f.values), *lo, *hi);
    }
    if (!checks.empty()) {
        std::printf("\nbytes checked against the block rule:\n");
        for (const auto& [carrier, verdict] : checks)
            std::printf("  %-20s %s\n", carrier.c_str(), verdict.c_str());
    }
}

} // namespace

int main(int argc, char** argv)
{
    const options opt = parse(argc, argv);
    try {
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        char pattern[] = "/tmp/pipebench-XXXXXX";
        // mkdtemp writes the chosen name into pattern, which is why that is a writable array.
        const std::string dir = mkdtemp(pattern) ? pattern : "/tmp";
        figures fig;
        for (int round = 0; round < opt.rounds; ++round) {
            // Progress goes to standard error, so standard output carries only the table or the
            // CSV.
            std::fprintf(stderr, "pipebench: round %d of %d\n", round + 1, opt.rounds);
            one_round(opt, fig, null, dir);
        }
        std::vector<std::pair<std::string, std::string>> checks;
        if (opt.check)
            checks = check_carriers(opt, null, dir);
        rmdir(dir.c_str());
        print(opt, fig, checks);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pipebench: error: %s\n", e.what());
        return 1;
    }
    return 0;
}
