// history on real runs: ten runs of a --via filter, then ten of the same
// filter spinning a little per block (about 10% slower), each saved into one
// directory; and twenty with no change. Minutes of the machine's time.

#include "support.h"
#include "views/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct outcome {
    int status;
    std::string out;
    std::string err;
};

outcome pipebench(const std::vector<std::string>& args)
{
    const std::string dir = make_temp_dir();
    std::vector<std::string> argv{"/bin/sh", "-c", "COLUMNS=10000 exec \"$@\" >'" + dir + "/out' 2>'" + dir + "/err'",
        "sh", PIPEBENCH};
    argv.insert(argv.end(), args.begin(), args.end());
    const int status = wait_exit(spawn(argv, {CLOSED, 1, 2}), std::chrono::seconds(900));
    outcome o{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(dir + "/out"), slurp(dir + "/err")};
    std::filesystem::remove_all(dir);
    return o;
}

const std::vector<std::string> ONE_ROUND{"--carrier", "pipe", "--no-peers", "--rounds", "1", "--warmup", "0",
    "--no-check", "--quiet"};

// One run of the filter spinning spin_ns a block, saved as file.
void save_run(long long spin_ns, const std::string& file)
{
    std::vector<std::string> args = ONE_ROUND;
    args.insert(args.end(), {"--name", "filter", "--via", std::string(SPIN_FILTER) + " " + std::to_string(spin_ns),
        "--json", file});
    const outcome o = pipebench(args);
    ASSERT_EQ(o.status, 0) << o.err;
}

run_record read_back(const std::string& file)
{
    read_result r = parse_record(slurp(file));
    EXPECT_EQ(r.error, "") << file;
    return r.record;
}

const nlohmann::json* filter_series(const nlohmann::json& h)
{
    for (const auto& s : h["series"])
        if (s["figure"] == "filter: throughput")
            return &s;
    return nullptr;
}

// The test's directory, removed however the test ends.
struct removed_at_end {
    std::string dir = make_temp_dir();
    ~removed_at_end() { std::filesystem::remove_all(dir); }
};

TEST(HistoryReal, FindsTheFilterThatGotSlowerAtItsRun)
{
    const removed_at_end scratch;
    const std::string& dir = scratch.dir;
    const std::string changed = dir + "/changed", steady = dir + "/steady";
    std::filesystem::create_directories(changed);
    std::filesystem::create_directories(steady);
    // How long the filter's stream takes here, for a spin of about a tenth of it a block.
    save_run(0, dir + "/first.json");
    const run_record first = read_back(dir + "/first.json");
    const figure* drain = first.find("filter: drain time");
    ASSERT_TRUE(drain && !drain->values.empty());
    const long long blocks = static_cast<long long>(STREAM_SIZE >> 20);
    const long long spin = static_cast<long long>(0.10 * drain->values[0] * 1e9) / blocks;
    std::printf("  filter: %.2f s a stream; the slower one spins %lld ns a 1 MiB block\n", drain->values[0], spin);

    for (int i = 0; i < 20; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/run-%02d.json", i);
        save_run(i < 10 ? 0 : spin, changed + name);
        if (i < 10)
            std::filesystem::copy_file(changed + name, steady + name);
        else
            save_run(0, steady + name);
    }
    // The ratio within a round: both filters in one run's rounds.
    std::vector<std::string> args = ONE_ROUND;
    args[4] = "3";
    args.insert(args.end(), {"--name", "old", "--via", std::string(SPIN_FILTER) + " 0", "--name", "new", "--via",
        std::string(SPIN_FILTER) + " " + std::to_string(spin), "--baseline", "old", "--json", dir + "/both.json"});
    const outcome both = pipebench(args);
    ASSERT_EQ(both.status, 0) << both.err;
    const run_record pair = read_back(dir + "/both.json");
    double within = 0;
    for (const comparison_series& c : pair.comparisons)
        if (c.subject_name == "new" && !c.values.empty()) {
            std::vector<double> v = c.values;
            std::sort(v.begin(), v.end());
            within = v[v.size() / 2];
        }
    ASSERT_GT(within, 0) << "no ratio of new to old in " << dir << "/both.json";

    const outcome h = pipebench({"history", changed, "--json", dir + "/changed-history.json"});
    ASSERT_EQ(h.status, 0) << h.err;
    std::printf("%s", h.out.c_str());
    const nlohmann::json found = nlohmann::json::parse(slurp(dir + "/changed-history.json"));
    const nlohmann::json* s = filter_series(found);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ((*s)["changes"].size(), 1u) << s->dump(2);
    const nlohmann::json& c = (*s)["changes"][0];
    EXPECT_EQ(c["at"], 10);
    ASSERT_FALSE(c["changed"].empty());
    EXPECT_EQ(c["changed"][0].get<std::string>().rfind("command line: ", 0), 0u) << c.dump();
    // The throughput's ratio inverted is the time's: its interval holds the round's ratio.
    std::printf("  the time ratio within a round %.3f; history's %.3f (95%% CI %.3f-%.3f)\n", within,
        1 / c["ratio"].get<double>(), 1 / c["ci_high"].get<double>(), 1 / c["ci_low"].get<double>());
    EXPECT_LE(1 / c["ci_high"].get<double>(), within);
    EXPECT_GE(1 / c["ci_low"].get<double>(), within);

    const outcome none = pipebench({"history", steady, "--json", dir + "/steady-history.json"});
    ASSERT_EQ(none.status, 0) << none.err;
    const nlohmann::json quiet = nlohmann::json::parse(slurp(dir + "/steady-history.json"));
    const nlohmann::json* q = filter_series(quiet);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE((*q)["changes"].empty()) << none.out;
}

} // namespace
