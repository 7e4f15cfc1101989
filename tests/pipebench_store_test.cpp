// The store of saved runs: many writers at once, each record under a name of
// its own and none replaced; --save and PIPEBENCH_SAVE on a real run.

#include "analysis/history.h"
#include "analysis/run_analysis.h"
#include "measure/children.h"
#include "model/record.h"
#include "model/record_json.h"
#include "model/store.h"
#include "views/json.h"

#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

run_record dated(const std::string& machine)
{
    run_record r;
    r.date = "2026-12-24T09:00:00Z";
    r.machine.name = machine;
    return r;
}

std::string staged_in(const std::string& dir, const std::string& text)
{
    const std::string path = dir + "/.staged-" + std::to_string(getpid()) + "-" + std::to_string(text.size());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        write_or_throw(fd, text.data(), text.size());
        close(fd);
    }
    return path;
}

TEST(Store, ANameHoldsTheDateTheMachineAndARandomPart)
{
    const struct {
        std::string machine;
        std::string name;
    } cases[] = {
        {"alpha", "20261224T090000Z-alpha-0badf00d.json"},
        {"rack 7/east", "20261224T090000Z-rack_7_east-0badf00d.json"},
        {"", "20261224T090000Z-machine-0badf00d.json"},
        {"..", "20261224T090000Z-machine..-0badf00d.json"},
        {"$(reboot)", "20261224T090000Z-__reboot_-0badf00d.json"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(saved_name(dated(c.machine), "0badf00d"), c.name) << c.machine;
    const std::string a = random_part();
    EXPECT_EQ(a.size(), 8u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
}

// Writers that all draw the same random part first, released at once: each
// record lands whole under a name of its own, and none is replaced.
TEST(Store, ManyWritersAtOnceEachKeepTheirOwn)
{
    const std::string dir = make_temp_dir();
    constexpr int writers = 32;
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < writers; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(gate[1]);
            const std::string text = "record " + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 997, 'x');
            const std::string staged = staged_in(dir, text);
            char byte;
            while (read(gate[0], &byte, 1) < 0) {
            }
            int draws = 0;
            const stored s = put_in_store(staged, dir, dated(i % 2 ? "alpha" : "bravo"),
                [&draws] { return draws++ < 3 ? std::string("00000000") : random_part(); });
            _exit(s.error.empty() && !s.path.empty() ? 0 : 1);
        }
        children.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]); // every writer goes now
    for (const pid_t pid : children)
        EXPECT_EQ(wait_exit(pid), 0);
    const store_listing store = list_store(dir);
    EXPECT_EQ(store.error, "");
    const std::vector<std::string>& files = store.files;
    ASSERT_EQ(files.size(), static_cast<std::size_t>(writers));
    std::set<std::string> texts;
    for (const std::string& f : files)
        texts.insert(slurp(f));
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(writers)); // none replaced another
    for (int i = 0; i < writers; ++i)
        EXPECT_EQ(texts.count("record " + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 997, 'x')), 1u) << i;
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir))
        ++entries;
    EXPECT_EQ(entries, static_cast<std::size_t>(writers)); // nothing staged left
    fs::remove_all(dir);
}

TEST(Store, AStoreThatCannotTakeItIsSaidAndTheStagedFileGoes)
{
    const std::string dir = make_temp_dir();
    const std::string staged = staged_in(dir, "record");
    const stored s = put_in_store(staged, dir + "/gone", dated("alpha"));
    EXPECT_EQ(s.path, "");
    EXPECT_EQ(s.error, dir + "/gone: cannot save the record: No such file or directory");
    EXPECT_FALSE(fs::exists(staged));
    // Every name taken: said, not looped on, nothing replaced.
    const std::string taken = staged_in(dir, "the first");
    ASSERT_EQ(put_in_store(taken, dir, dated("alpha"), [] { return std::string("00000000"); }).error, "");
    const std::string second = staged_in(dir, "the second");
    EXPECT_EQ(put_in_store(second, dir, dated("alpha"), [] { return std::string("00000000"); }).error,
        dir + ": cannot save the record: File exists");
    EXPECT_EQ(slurp(dir + "/20261224T090000Z-alpha-00000000.json"), "the first");
    fs::remove_all(dir);
}

struct outcome {
    int status;
    std::string err;
    std::string out;
};

outcome run_pipebench(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
{
    // A machine lock of its own: the test's runs wait for no other's.
    const std::string dir = make_temp_dir();
    std::vector<std::string> argv{"/usr/bin/env", "-u", "PIPEBENCH_SAVE", "PIPEBENCH_LOCK=" + dir + "/lock"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(PIPEBENCH);
    argv.insert(argv.end(), args.begin(), args.end());
    const int err = open((dir + "/err").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const int out = open((dir + "/out").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const int status = wait_exit(scratch::spawn(argv, {-1, out, err}), std::chrono::seconds(60));
    close(out);
    close(err);
    outcome o{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(dir + "/err"), slurp(dir + "/out")};
    fs::remove_all(dir);
    return o;
}

const std::vector<std::string> ONE_QUICK_ROUND{"--carrier", "pipe", "--no-peers", "--rounds", "1", "--warmup", "0"};

// A real run saved twice into one store, by --save and by PIPEBENCH_SAVE:
// two records, each named for its machine, each reading back whole; the
// first's figures for Prometheus beside, named for the machine too.
TEST(Store, ARunSavesItsRecordByOptionOrByTheEnvironment)
{
    const std::string dir = make_temp_dir();
    const std::string textfiles = make_temp_dir();
    std::vector<std::string> args = ONE_QUICK_ROUND;
    args.insert(args.end(), {"--save", dir, "--machine", "rack 7/east", "--openmetrics", textfiles + "/pipebench.prom"});
    const outcome first = run_pipebench(args);
    ASSERT_EQ(first.status, 0) << first.err;
    std::vector<std::string> quiet = ONE_QUICK_ROUND;
    quiet.push_back("--quiet");
    const outcome second = run_pipebench(quiet, {"PIPEBENCH_SAVE=" + dir});
    ASSERT_EQ(second.status, 0) << second.err;
    const store_listing store = list_store(dir);
    const std::vector<std::string>& files = store.files;
    ASSERT_EQ(files.size(), 2u) << store.error;
    EXPECT_NE(first.err.find("pipebench: saved " + dir + "/"), std::string::npos) << first.err;
    EXPECT_EQ(second.err, "");
    std::set<std::string> machines;
    for (const std::string& f : files) {
        const read_result r = parse_record(slurp(f));
        ASSERT_EQ(r.error, "") << f;
        EXPECT_EQ(r.record.kind, record_kind::run);
        EXPECT_EQ(r.record.rounds, 1);
        machines.insert(r.record.machine.name);
        const std::string name = fs::path(f).filename().string();
        if (r.record.machine.name == "rack 7/east") {
            EXPECT_NE(name.find("-rack_7_east-"), std::string::npos) << name;
        }
    }
    EXPECT_EQ(machines.count("rack 7/east"), 1u);
    EXPECT_EQ(machines.size(), 2u); // the other, the host's own name
    const std::string metrics = slurp(textfiles + "/pipebench.prom");
    EXPECT_NE(metrics.find("pipebench_figure_median{figure=\"throughput\",unit=\"GB/s\",contender=\"pipefill | "
                           "pipedrain\",host=\"rack 7/east\",file=\"pipebench.prom\"} "),
        std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("pipebench_run_rounds{kind=\"run\",host=\"rack 7/east\",file=\"pipebench.prom\"} 1\n"),
        std::string::npos) << metrics;
    fs::remove_all(dir);
    fs::remove_all(textfiles);
}

// A store that is not one is said before the rounds, and the run exits 1.
TEST(Store, AStoreThatIsNotADirectoryIsRefusedBeforeTheRun)
{
    const std::string dir = make_temp_dir();
    const std::string file = dir + "/file";
    close(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    std::vector<std::string> args = ONE_QUICK_ROUND;
    args.insert(args.end(), {"--save", file});
    const outcome o = run_pipebench(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "pipebench: --save " + file + ": Not a directory\n");
    const outcome missing = run_pipebench(ONE_QUICK_ROUND, {"PIPEBENCH_SAVE=" + dir + "/none"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "pipebench: --save " + dir + "/none: No such file or directory\n");
    fs::remove_all(dir);
}

// A run stopped by a signal after a counted round: its status is the
// signal's, and what it saved says so; history leaves it out of the series,
// naming it, though its figures would read as any run's.
TEST(Store, AnInterruptedRunIsSavedAsSuchAndIsNoLevel)
{
    for (const int sig : {SIGINT, SIGTERM}) {
        const std::string store = make_temp_dir();
        const std::string scratch_dir = make_temp_dir();
        int err[2];
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
        // The figures a node exporter serves stay the last whole run's.
        const std::string prom = scratch_dir + "/figures.prom";
        std::ofstream(prom) << "the last whole run's\n";
        const pid_t pid = scratch::spawn({"/usr/bin/env", "-u", "PIPEBENCH_SAVE", "PIPEBENCH_LOCK=" + scratch_dir + "/lock",
                                             "TMPDIR=" + scratch_dir, PIPEBENCH, "--carrier", "pipe", "--no-peers", "--rounds",
                                             "50", "--warmup", "0", "--save", store, "--openmetrics", prom},
            {-1, out, err[1]});
        close(out);
        close(err[1]);
        // Its progress, a line a stage: the second round begun, the first is counted.
        std::string said;
        char chunk[4096];
        ssize_t n = 0;
        while (said.find("round 2 of 50") == std::string::npos && (n = read(err[0], chunk, sizeof chunk)) > 0)
            said.append(chunk, static_cast<std::size_t>(n));
        ASSERT_NE(said.find("round 2 of 50"), std::string::npos) << said;
        kill(pid, sig);
        while ((n = read(err[0], chunk, sizeof chunk)) > 0)
            said.append(chunk, static_cast<std::size_t>(n));
        close(err[0]);
        const int status = wait_exit(pid, std::chrono::seconds(60));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig) << status << said;
        EXPECT_EQ(slurp(prom), "the last whole run's\n");
        EXPECT_NE(said.find(prom + ": left as it was: the run was interrupted by SIG" + sigabbrev_np(sig)), std::string::npos)
            << said;
        const store_listing listed = list_store(store);
        ASSERT_EQ(listed.files.size(), 1u) << said;
        const read_result read = parse_record(slurp(listed.files[0]));
        ASSERT_EQ(read.error, "");
        EXPECT_EQ(read.record.interrupted_by, std::string("SIG") + sigabbrev_np(sig));
        EXPECT_GE(read.record.rounds, 1);
        // Beside a run that ended of itself, which is a level.
        run_record whole = read.record;
        whole.interrupted_by.clear();
        whole.date = "2026-01-01T00:00:00Z";
        for (figure& f : whole.figures)
            for (double& v : f.values)
                v *= 1.001;
        const history_report h = read_history({{listed.files[0], read.record}, {"whole.json", whole}}, {}, "2100-01-01T00:00:00Z");
        ASSERT_FALSE(h.series.empty());
        for (const history_series& s : h.series)
            EXPECT_EQ(s.runs, std::vector<std::size_t>{0}) << s.figure;
        std::string cautions;
        for (const std::string& c : h.cautions)
            cautions += c + "\n";
        EXPECT_NE(cautions.find(listed.files[0] + ": interrupted by SIG" + sigabbrev_np(sig) + ": left out of the series"),
            std::string::npos) << cautions;
        fs::remove_all(store);
        fs::remove_all(scratch_dir);
    }
}

void write(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// A saved run of the pair, three rounds, as its file holds it.
std::string pair_run_text()
{
    run_record r = dated("alpha");
    r.contenders.push_back({"pipefill | pipedrain", "the pipe", "", "", false, false});
    for (const double v : {4.0, 4.1, 3.9})
        r.add(0, quantity::throughput, role::whole, v);
    return record_json(r, analyse(r));
}

// A record, and beside it what is named as one and is not a file to read: a
// link to nothing, a directory, a FIFO (which would block its reader). Each is
// named, history's status is 1, and the record is read.
TEST(Store, WhatIsNamedAsARecordAndIsNoFileIsNamed)
{
    const std::string dir = make_temp_dir();
    write(dir + "/a.json", pair_run_text());
    ASSERT_EQ(symlink((dir + "/gone.json").c_str(), (dir + "/dangling.json").c_str()), 0);
    ASSERT_EQ(symlink((dir + "/a.json").c_str(), (dir + "/linked.json").c_str()), 0);
    fs::create_directory(dir + "/folder.json");
    ASSERT_EQ(mkfifo((dir + "/fifo.json").c_str(), 0600), 0);
    const store_listing listed = list_store(dir);
    EXPECT_EQ(listed.files, (std::vector<std::string>{dir + "/a.json", dir + "/linked.json"}));
    EXPECT_EQ(listed.not_records, (std::vector<std::string>{dir + "/dangling.json: a symbolic link to nothing",
                                      dir + "/fifo.json: not a regular file (a FIFO)",
                                      dir + "/folder.json: not a regular file (a directory)"}));
    const outcome o = run_pipebench({"history", dir});
    EXPECT_EQ(o.status, 1) << o.err;
    for (const std::string name : {"dangling.json: a symbolic link to nothing", "fifo.json: not a regular file (a FIFO)",
             "folder.json: not a regular file (a directory)"})
        EXPECT_NE(o.err.find("pipebench: history: " + dir + "/" + name + ": left out\n"), std::string::npos) << o.err;
    EXPECT_NE(o.out.find("1 run read"), std::string::npos) << o.out; // the link is the record again
    fs::remove_all(dir);
}

// A save killed outright at its rename leaves its staged file: history names
// it once its process is gone, reads it not and removes it not; one whose
// process still runs is a save under way, not said.
TEST(Store, ASaveNeverPutInPlaceIsNamed)
{
    const std::string dir = make_temp_dir();
    const std::string text = pair_run_text();
    const pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0)
        _exit(0);
    ASSERT_EQ(wait_exit(gone), 0);
    const std::string left = dir + "/" + STORE_STAGED + std::to_string(gone) + "-0";
    const std::string under_way = dir + "/" + STORE_STAGED + std::to_string(getpid()) + "-3";
    write(left, text);
    write(under_way, text.substr(0, 40));
    write(dir + "/a.json", text);
    const store_listing listed = list_store(dir);
    EXPECT_EQ(listed.files, std::vector<std::string>{dir + "/a.json"});
    EXPECT_TRUE(listed.not_records.empty());
    const std::string said = left + ": a save not put in place, by process " + std::to_string(gone) + ", which is not running here: not read";
    EXPECT_EQ(listed.unfinished, std::vector<std::string>{said});
    const outcome o = run_pipebench({"history", dir}, {"COLUMNS=10000"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find(said), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find(under_way), std::string::npos) << o.out;
    EXPECT_TRUE(fs::exists(left));
    fs::remove_all(dir);
}

// Two runs of one machine, the first of 4.5 s: dated to the second, the next
// one begun in the second the first ended in only touched it; begun before,
// it ran at once with it.
TEST(Store, RunsThatTouchAreNotAtOnce)
{
    const auto run_at = [](const std::string& date, double seconds) {
        run_record r = dated("alpha");
        r.date = date;
        r.contenders.push_back({"pipefill | pipedrain", "the pipe", "", "", false, false});
        r.add(0, quantity::wall_time, role::whole, seconds / 2);
        r.add(0, quantity::wall_time, role::whole, seconds / 2);
        return r;
    };
    const struct {
        std::string next;
        bool at_once;
    } cases[] = {
        {"2026-12-24T09:00:03Z", true},
        {"2026-12-24T09:00:04Z", false}, // the first ended at 4.5 s, within this second
        {"2026-12-24T09:00:05Z", false},
    };
    for (const auto& c : cases) {
        const history_report h = read_history(
            {{"first.json", run_at("2026-12-24T09:00:00Z", 4.5)}, {"next.json", run_at(c.next, 3.1)}}, {}, "2100-01-01T00:00:00Z");
        std::string cautions;
        for (const std::string& said : h.cautions)
            cautions += said + "\n";
        EXPECT_EQ(cautions.find("first.json and next.json ran on one machine at once") != std::string::npos, c.at_once)
            << c.next << ": " << cautions;
    }
}

} // namespace
