// history on real runs, saved as a nightly job on a busy machine saves them:
// each night the filter against a fixed reference (the same filter copying
// nothing more, the baseline), both at once on one processor (--duet --cpus K), so
// that what else lands there slows both alike; saved with --save into one
// directory. Ten nights the filter is the reference (A/A), then ten it copies
// each block again, some percent of its stream's time more; and twenty nights
// with no change.
// Beside them, one run of the two filters against each other, for the ratio
// the step should be. Minutes of the machine's time.

#include "support.h"
#include "views/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sched.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

struct outcome {
    int status;
    std::string out;
    std::string err;
};

// pipebench with args, each run with a lock of its own (lock: its file; ""
// none), so that runs on processors of their own go at once.
outcome pipebench(const std::vector<std::string>& args, const std::string& lock = "")
{
    const std::string dir = make_temp_dir();
    const std::string env = lock.empty() ? "" : "PIPEBENCH_LOCK='" + lock + "' ";
    std::vector<std::string> argv{"/bin/sh", "-c",
        env + "COLUMNS=10000 exec \"$@\" >'" + dir + "/out' 2>'" + dir + "/err'", "sh", PIPEBENCH};
    argv.insert(argv.end(), args.begin(), args.end());
    const int status = wait_exit(spawn(argv, {CLOSED, 1, 2}), std::chrono::seconds(1800));
    outcome o{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(dir + "/out"), slurp(dir + "/err")};
    std::filesystem::remove_all(dir);
    return o;
}

const std::vector<std::string> QUICK{"--carrier", "pipe", "--no-peers", "--warmup", "0", "--no-check", "--quiet"};

// A night's run: one round a night, so that twenty fit in minutes.
constexpr int NIGHTS = 20;
constexpr int NIGHT_ROUNDS = 1;
// The run of the two filters against each other goes on beside the nights.
constexpr int DIRECT_ROUNDS = 20;

// The filter copying extra bytes more a block than it passes on.
std::string filter(long long extra)
{
    return std::string(SPIN_FILTER) + " " + std::to_string(extra);
}

// The processors this test may use, as the kernel lets it.
std::vector<int> allowed_processors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (std::size_t i = 0; i < CPU_SETSIZE; ++i)
            if (CPU_ISSET(i, &set))
                cpus.push_back(static_cast<int>(i));
    return cpus;
}

std::string load_average()
{
    std::string text = slurp("/proc/loadavg");
    return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

run_record read_back(const std::string& file)
{
    read_result r = parse_record(slurp(file));
    EXPECT_EQ(r.error, "") << file;
    return r.record;
}

const nlohmann::json* series_named(const nlohmann::json& h, const std::string& name)
{
    for (const auto& s : h["series"])
        if (s["figure"] == name)
            return &s;
    return nullptr;
}

// The test's directory, removed however the test ends.
struct removed_at_end {
    std::string dir = make_temp_dir();
    ~removed_at_end() { std::filesystem::remove_all(dir); }
};

// Nights of the filter against the reference on one processor, each saved
// into dir; the first ten copying first more a block, the rest then. What failed, if any.
std::string save_nights(long long first, long long then, const std::string& cpu, const std::string& dir,
    const std::string& lock)
{
    std::string failed;
    for (int i = 0; i < NIGHTS && failed.empty(); ++i) {
        std::vector<std::string> args = QUICK;
        args.insert(args.end(), {"--rounds", std::to_string(NIGHT_ROUNDS), "--name", "ref", "--via", filter(0),
            "--name", "filter", "--via", filter(i < NIGHTS / 2 ? first : then), "--baseline", "ref", "--duet",
            "--cpus", cpu, "--save", dir});
        const outcome o = pipebench(args, lock);
        if (o.status != 0)
            failed = dir + ": night " + std::to_string(i + 1) + ": status " + std::to_string(o.status) + ": " + o.err;
    }
    return failed;
}

const std::string RATIO = "filter against ref: time ratio";

TEST(HistoryReal, FindsTheFilterThatGotSlowerAtItsRun)
{
    const removed_at_end scratch;
    const std::string& dir = scratch.dir;
    const std::string changed = dir + "/changed", steady = dir + "/steady";
    std::filesystem::create_directories(changed);
    std::filesystem::create_directories(steady);
    // A processor for each of the three at once, where there are three; on
    // fewer, the run of both filters shares the changed nights' one.
    const std::vector<int> cpus = allowed_processors();
    ASSERT_FALSE(cpus.empty());
    const std::string k_changed = std::to_string(cpus.back());
    const std::string k_steady = std::to_string(cpus[cpus.size() >= 2 ? cpus.size() - 2 : 0]);
    const std::string k_both = cpus.size() >= 3 ? std::to_string(cpus[cpus.size() - 3]) : k_changed;
    std::printf("  load average %s at the start, on %zu processors; the nights on %s and %s, both filters on %s\n",
        load_average().c_str(), cpus.size(), k_changed.c_str(), k_steady.c_str(), k_both.c_str());

    // What a copy of each block more costs the filter: its time over the
    // reference's, both at once, as the nights measure it (a run alone would
    // read its moment of the machine). The slower filter copies what that
    // prices at a tenth of the stream's time more; on a busy machine the
    // price moves with the memory, and the step read 4-6%.
    const long long BLOCK = 1 << 20;
    std::vector<std::string> priced = QUICK;
    priced.insert(priced.end(), {"--rounds", "1", "--name", "ref", "--via", filter(0), "--name", "filter", "--via",
        filter(BLOCK), "--baseline", "ref", "--duet", "--cpus", k_changed, "--json", dir + "/priced.json"});
    const outcome priced_run = pipebench(priced, dir + "/lock-priced");
    ASSERT_EQ(priced_run.status, 0) << priced_run.err;
    double per_block = 0;
    for (const comparison_series& c : read_back(dir + "/priced.json").comparisons)
        if (c.subject_name == "filter" && !c.values.empty())
            per_block = c.values[0] - 1;
    ASSERT_GT(per_block, 0) << "a copy more made the filter no slower";
    const long long copy = std::clamp(static_cast<long long>(0.10 / per_block * BLOCK), BLOCK / 16, 16 * BLOCK);
    std::printf("  a copy of each 1 MiB block more: %.3fx the time; the slower filter copies %lld bytes more a block\n",
        1 + per_block, copy);

    std::string changed_failed, steady_failed;
    outcome both{};
    {
        std::thread changed_nights(
            [&] { changed_failed = save_nights(0, copy, k_changed, changed, dir + "/lock-changed"); });
        std::thread steady_nights([&] { steady_failed = save_nights(0, 0, k_steady, steady, dir + "/lock-steady"); });
        // The ratio within a run: both filters in one run's rounds, the same way.
        std::vector<std::string> args = QUICK;
        args.insert(args.end(), {"--rounds", std::to_string(DIRECT_ROUNDS), "--name", "old", "--via", filter(0),
            "--name", "new", "--via", filter(copy), "--baseline", "old", "--duet", "--cpus", k_both, "--json",
            dir + "/both.json"});
        both = pipebench(args, dir + "/lock-both");
        changed_nights.join();
        steady_nights.join();
    }
    std::printf("  load average %s at the end\n", load_average().c_str());
    ASSERT_EQ(changed_failed, "");
    ASSERT_EQ(steady_failed, "");
    ASSERT_EQ(both.status, 0) << both.err;
    const run_record pair = read_back(dir + "/both.json");
    double within = 0;
    for (const comparison_series& c : pair.comparisons)
        if (c.subject_name == "new" && !c.values.empty()) {
            std::vector<double> v = c.values;
            std::sort(v.begin(), v.end());
            within = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
        }
    ASSERT_GT(within, 0) << "no ratio of new to old in " << dir << "/both.json";

    const outcome h = pipebench({"history", changed, "--json", dir + "/changed-history.json"});
    ASSERT_EQ(h.status, 0) << h.err;
    std::printf("%s", h.out.c_str());
    EXPECT_EQ(h.out.rfind(RATIO + " on ", 0), 0u) << "the answer is the ratio to the baseline named: " << h.out;
    const nlohmann::json found = nlohmann::json::parse(slurp(dir + "/changed-history.json"));
    const nlohmann::json* s = series_named(found, RATIO);
    ASSERT_NE(s, nullptr) << found.dump(2);
    // What the filter's own throughput, a series of the nights' moments of the machine, made of the same nights.
    if (const nlohmann::json* t = series_named(found, "filter: throughput"))
        for (const auto& c : (*t)["changes"])
            std::printf("  the filter's throughput: a change point at night %d, %.3fx\n", c["at"].get<int>() + 1,
                c["ratio"].get<double>());
    for (const auto& c : (*s)["changes"])
        std::printf("  the time ratio: a change point at night %d, %.3fx (95%% CI %.3f-%.3f); within a run %.3f\n",
            c["at"].get<int>() + 1, c["ratio"].get<double>(), c["ci_low"].get<double>(), c["ci_high"].get<double>(),
            within);
    ASSERT_EQ((*s)["changes"].size(), 1u) << s->dump(2);
    const nlohmann::json& c = (*s)["changes"][0];
    EXPECT_EQ(c["at"], NIGHTS / 2);
    ASSERT_FALSE(c["changed"].empty());
    EXPECT_EQ(c["changed"][0].get<std::string>().rfind("command line: ", 0), 0u) << c.dump();
    EXPECT_LE(c["ci_low"].get<double>(), within);
    EXPECT_GE(c["ci_high"].get<double>(), within);

    const outcome none = pipebench({"history", steady, "--json", dir + "/steady-history.json"});
    ASSERT_EQ(none.status, 0) << none.err;
    const nlohmann::json quiet = nlohmann::json::parse(slurp(dir + "/steady-history.json"));
    const nlohmann::json* q = series_named(quiet, RATIO);
    ASSERT_NE(q, nullptr);
    if (const nlohmann::json* t = series_named(quiet, "filter: throughput"))
        std::printf("  with no change, the filter's throughput: %zu change points; the time ratio: %zu\n",
            (*t)["changes"].size(), (*q)["changes"].size());
    EXPECT_TRUE((*q)["changes"].empty()) << none.out;
}

} // namespace
