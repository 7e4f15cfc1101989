#pragma once

#include "model/pipeline_result.h"

#include <vector>

struct contender;

// What the rounds run a contender's pipelines through: the real one starts
// processes (run.h), a fake one in the tests returns scripted results.
class runner {
public:
    enum class stage { check, measure };
    virtual ~runner() = default;
    // Every copy of the contender's pipeline at once, into its checkers when
    // checking, else into its readers: a result per copy. Copies still running
    // after timeout_s seconds are stopped and come back timed out.
    virtual std::vector<pipeline_result> run(const contender& c, stage s, double timeout_s) = 0;
    // Contenders that share nothing, all at once: their results in the same
    // order. Unless the runner can, one after another.
    virtual std::vector<std::vector<pipeline_result>> run_at_once(
        const std::vector<const contender*>& cs, stage s, double timeout_s)
    {
        std::vector<std::vector<pipeline_result>> results;
        for (const contender* c : cs) {
            results.push_back(run(*c, s, timeout_s));
            if (stop_signal() != 0)
                break;
        }
        return results;
    }
    // The signal that asked the run to end, or 0: the rounds then stop and keep
    // what they measured before it.
    virtual int stop_signal() const { return 0; }
};
