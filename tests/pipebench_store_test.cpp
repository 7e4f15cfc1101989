// The store of saved runs: many writers at once, each record under a name of
// its own and none replaced; --save and PIPEBENCH_SAVE on a real run.

#include "measure/children.h"
#include "model/record.h"
#include "model/record_json.h"
#include "model/store.h"

#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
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
    std::string error;
    const std::vector<std::string> files = store_files(dir, error);
    EXPECT_EQ(error, "");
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
    const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int status = wait_exit(scratch::spawn(argv, {-1, out, err}));
    close(out);
    close(err);
    outcome o{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(dir + "/err")};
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
    std::string error;
    const std::vector<std::string> files = store_files(dir, error);
    ASSERT_EQ(files.size(), 2u) << error;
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
                           "pipedrain\",carrier=\"pipefill | pipedrain\",host=\"rack 7/east\"} "),
        std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("pipebench_run_rounds{kind=\"run\",host=\"rack 7/east\"} 1\n"), std::string::npos) << metrics;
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

} // namespace
