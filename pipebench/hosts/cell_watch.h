#pragma once

#include "hosts/cell_protocol.h"
#include "measure/plan.h"
#include "measure/rounds.h"
#include "measure/runner.h"
#include "model/record.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

// What a matrix learns while its rounds run, the rounds none the wiser: a
// runner around the real one that times the first pass over the slots (how
// long a round will take, said before the rounds spend their budget) and keeps
// what each cell's two hosts said of its TCP connection.
class cell_watch : public runner {
public:
    // first_pass: once, when every slot of the first pass has run, with what
    // a whole round will take by then.
    cell_watch(runner& inner, const plan& p, std::function<void(double round_s)> first_pass,
        clock_fn now = steady_seconds);

    std::vector<pipeline_result> run(const contender& c, stage s, double timeout_s) override;
    std::vector<std::vector<pipeline_result>> run_at_once(
        const std::vector<const contender*>& cs, stage s, double timeout_s) override;
    int stop_signal() const override { return inner_.stop_signal(); }

    // Each cell's TCP as the median of its measured passes.
    std::vector<cell_tcp> tcp() const;

    // By contender: how many connections from its sender's address its
    // receivers refused for giving no secret, over every pass.
    const std::map<std::size_t, long long>& refused() const { return refused_; }

private:
    void saw(const std::vector<const contender*>& cs, stage s, double took_s,
        const std::vector<std::vector<pipeline_result>>& results);

    runner& inner_;
    const plan& p_;
    std::function<void(double)> first_pass_;
    clock_fn now_;
    std::vector<std::vector<std::size_t>> slots_;
    std::map<std::size_t, double> slot_s_; // by the slot's first contender
    bool told_ = false;
    int first_stage_ = -1;
    // By contender: each measured pass's words, KEY=VALUE, sender's and receiver's.
    std::map<std::size_t, std::vector<std::map<std::string, std::string>>> passes_;
    std::map<std::size_t, long long> refused_;
};

// The words of a TCP line after its prefix: "sender" or "receiver" and its
// KEY=VALUE pairs, the side's keys prefixed with it ("sender.rtt_us").
std::map<std::string, std::string> tcp_words(const std::string& lines);

// What a round's time means for the rounds asked: a line to say before they
// run, and a warning where --rounds auto cannot reach an interval in
// --max-time ("" if it can). slots: in a round; passes_done: the check or a
// warm-up that has run already.
struct budget {
    std::string line;
    std::string warning;
    bool long_run = false; // the rest takes more than five minutes
};
budget budget_of(double round_s, std::size_t slots, const round_rule& rule, double elapsed_s);

// The notes on cells whose TCP, not the link, set the pace: the window (the
// receiver's or the send buffer) held the sender back most of its time, or
// segments were lost and sent again.
std::vector<std::string> tcp_notes(const run_record& record);
