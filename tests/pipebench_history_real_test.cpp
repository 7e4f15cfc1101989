// history on real runs, saved as a nightly job on a busy machine saves them:
// each night the filter against a fixed reference (the same filter copying
// nothing more, the baseline), both at once on one processor (--duet --cpus K), so
// that what else lands there slows both alike; saved with --save into one
// directory. Ten nights the filter is the reference (A/A), then ten it copies
// each block again, some percent of its stream's time more; and twenty nights
// with no change.
// After each changed night, on its processor, one run of the two filters
// against each other, for the ratio the step should be. Minutes of the
// machine's time.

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
// into dir; the first ten copying first more a block, the rest then. Where
// then differs, each night after the change is followed on the same
// processor by a run of the old filter against the new, as both (its file
// apart, each night's own). What failed, if any.
std::string save_nights(long long first, long long then, const std::string& cpu, const std::string& dir,
    const std::string& lock, const std::string& both = "")
{
    std::string failed;
    for (int i = 0; i < NIGHTS && failed.empty(); ++i) {
        const bool after = i >= NIGHTS / 2;
        std::vector<std::string> args = QUICK;
        args.insert(args.end(), {"--rounds", std::to_string(NIGHT_ROUNDS), "--name", "ref", "--via", filter(0),
            "--name", "filter", "--via", filter(after ? then : first), "--baseline", "ref", "--duet",
            "--cpus", cpu, "--save", dir});
        const outcome o = pipebench(args, lock);
        if (o.status != 0)
            failed = dir + ": night " + std::to_string(i + 1) + ": status " + std::to_string(o.status) + ": " + o.err;
        if (!after || then == first || both.empty() || !failed.empty())
            continue;
        std::vector<std::string> direct = QUICK;
        direct.insert(direct.end(), {"--rounds", "1", "--name", "old", "--via", filter(first), "--name", "new", "--via",
            filter(then), "--baseline", "old", "--duet", "--cpus", cpu, "--json", both + std::to_string(i) + ".json"});
        const outcome d = pipebench(direct, lock);
        if (d.status != 0)
            failed = "the old filter against the new after night " + std::to_string(i + 1) + ": status "
                + std::to_string(d.status) + ": " + d.err;
    }
    return failed;
}

// What a copy of each block more costs the filter: its time over the
// reference's, both at once, as the nights measure it (a run alone would
// read its moment of the machine). The slower filter copies what that
// prices at a tenth of the stream's time more (on a busy machine the price
// moves with the memory, and the step read 4-10%); 0 if a copy cost nothing.
long long priced_copy(const std::string& cpu, const std::string& dir)
{
    const long long BLOCK = 1 << 20;
    std::vector<std::string> priced = QUICK;
    priced.insert(priced.end(), {"--rounds", "1", "--name", "ref", "--via", filter(0), "--name", "filter", "--via",
        filter(BLOCK), "--baseline", "ref", "--duet", "--cpus", cpu, "--json", dir + "/priced.json"});
    const outcome priced_run = pipebench(priced, dir + "/lock-priced");
    EXPECT_EQ(priced_run.status, 0) << priced_run.err;
    double per_block = 0;
    for (const comparison_series& c : read_back(dir + "/priced.json").comparisons)
        if (c.subject_name == "filter" && !c.values.empty())
            per_block = c.values[0] - 1;
    if (!(per_block > 0))
        return 0;
    const long long copy = std::clamp(static_cast<long long>(0.10 / per_block * BLOCK), BLOCK / 16, 16 * BLOCK);
    std::printf("  a copy of each 1 MiB block more: %.3fx the time; the slower filter copies %lld bytes more a block\n",
        1 + per_block, copy);
    return copy;
}

const std::string RATIO = "filter against ref: time ratio";

TEST(HistoryReal, FindsTheFilterThatGotSlowerAtItsRun)
{
    const removed_at_end scratch;
    const std::string& dir = scratch.dir;
    const std::string changed = dir + "/changed", steady = dir + "/steady";
    std::filesystem::create_directories(changed);
    std::filesystem::create_directories(steady);
    // A processor for each of the two sets of nights at once, where there are two.
    const std::vector<int> cpus = allowed_processors();
    ASSERT_FALSE(cpus.empty());
    const std::string k_changed = std::to_string(cpus.back());
    const std::string k_steady = std::to_string(cpus[cpus.size() >= 2 ? cpus.size() - 2 : 0]);
    std::printf("  load average %s at the start, on %zu processors; the nights on %s and %s\n",
        load_average().c_str(), cpus.size(), k_changed.c_str(), k_steady.c_str());

    const long long copy = priced_copy(k_changed, dir);
    ASSERT_GT(copy, 0) << "a copy more made the filter no slower";

    std::string changed_failed, steady_failed;
    const std::string both = dir + "/both-";
    {
        std::thread changed_nights(
            [&] { changed_failed = save_nights(0, copy, k_changed, changed, dir + "/lock-changed", both); });
        std::thread steady_nights([&] { steady_failed = save_nights(0, 0, k_steady, steady, dir + "/lock-steady"); });
        changed_nights.join();
        steady_nights.join();
    }
    std::printf("  load average %s at the end\n", load_average().c_str());
    ASSERT_EQ(changed_failed, "");
    ASSERT_EQ(steady_failed, "");
    // The ratio within a round: the new filter's time over the old's, the two
    // at once, in the rounds run beside the changed nights; their median.
    std::vector<double> rounds;
    for (int i = NIGHTS / 2; i < NIGHTS; ++i)
        for (const comparison_series& c : read_back(both + std::to_string(i) + ".json").comparisons)
            if (c.subject_name == "new")
                rounds.insert(rounds.end(), c.values.begin(), c.values.end());
    ASSERT_EQ(rounds.size(), static_cast<std::size_t>(NIGHTS / 2)) << "no ratio of new to old in " << both << "*.json";
    std::sort(rounds.begin(), rounds.end());
    const double within = (rounds[rounds.size() / 2 - 1] + rounds[rounds.size() / 2]) / 2;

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
