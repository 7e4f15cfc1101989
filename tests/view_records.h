#pragma once

// Records for the tests of views: saved runs from tests/views, and a matrix
// measured through a runner that answers each cell from a table.

#include "check_words.h"
#include "hosts/matrix_plan.h"
#include "measure/rounds.h"
#include "model/record.h"
#include "report_line.h"
#include "views/json.h"

#include "parse_words.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string VIEWS = VIEWS_DIR;

run_record fixture(const std::string& name)
{
    const read_result r = parse_record(slurp(VIEWS + "/" + name + ".json"));
    EXPECT_EQ(r.error, "") << name;
    return r.record;
}

// A matrix of four hosts, one unreachable and one slow to receive (its link), through
// a runner that answers each cell from a table with a little noise.
class cells_runner : public runner {
public:
    std::mt19937 random{5};
    std::vector<pipeline_result> run(const contender& c, stage s, double) override
    {
        pipeline_result r;
        r.writer.status = r.reader.status = 0;
        if (s == stage::check) {
            r.out = std::string(VERDICT_EXACT) + "\n";
            return {r};
        }
        // charlie's link is slow, and its cells near their ceiling; the others'
        // links carry twice what the pair makes of them.
        const bool to_charlie = c.id.label.find("-> charlie") != std::string::npos;
        const bool ceiling = c.id.label.find(LINK_CEILING_SUFFIX) != std::string::npos;
        const double base = ceiling ? (to_charlie ? 4.8 : 0.7) : to_charlie ? 5.0 : 1.5;
        const double t = base * std::normal_distribution<double>(1, 0.02)(random);
        char line[REPORT_MAX];
        r.out.assign(line, format_report(line, 0, static_cast<std::uint32_t>(t * 1000)));
        r.wall_s = t + 0.2;
        return {r};
    }
};

run_record matrix_record()
{
    const auto host = [](const std::string& name, const std::string& address, host_state state) {
        host_info h;
        h.name = name;
        h.address = address;
        h.state = state;
        h.version = "pipebench 1.0.0";
        h.machine = {"AMD EPYC 7B13 64-Core Processor", 4, "6.1.0-18-amd64", 1048576, -1, name};
        h.clock_offset_s = 0.012;
        if (state != host_state::ok)
            h.why = "no connection: ssh: connect to host delta port 22: No route to host";
        return h;
    };
    run_record r;
    r.hosts = {host("alpha", "192.0.2.11", host_state::ok), host("bravo", "192.0.2.12", host_state::ok),
        host("charlie", "192.0.2.13", host_state::ok), host("delta", "", host_state::unreachable)};
    r.machine = {"AMD EPYC 7B13 64-Core Processor", 15, "7.3.0-fixture-kernel-with-a-long-name", 1048576, 1, "console"};
    r.version = "1.0.0";
    r.date = "2026-12-24T09:00:00Z";
    r.command_line = {"pipebench", "matrix", "alpha", "bravo", "charlie", "delta", "--rounds", "8"};
    const parsed options = parse_words({"matrix", "alpha", "bravo", "charlie", "delta", "--rounds", "8"});
    const plan p = matrix_plan(r.hosts, "ssh", r.cells);
    r.placement = p.placement;
    r.processors_used = p.processors_used;
    cells_runner fake;
    double clock = 0;
    measure(p, fake, options.opt.rounds, r, [](const progress_step&) {}, [&clock] { return clock += 2; });
    return r;
}

} // namespace
