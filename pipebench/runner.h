#pragma once

#include "pipeline.h"

#include <vector>

struct contender;

// What the rounds run a contender's pipelines through: the real one starts
// processes (run.h), a fake one in the tests returns scripted results.
class runner {
public:
    enum class stage { check, measure };
    virtual ~runner() = default;
    // Every copy of the contender's pipeline at once, into its checkers when
    // checking, else into its readers: a result per copy.
    virtual std::vector<pipeline_result> run(const contender& c, stage s) = 0;
};
