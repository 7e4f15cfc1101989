#pragma once

#include "measure/plan.h"
#include "model/pipeline_result.h"

#include <string>
#include <vector>

// One round of a contender, its results turned into the values of its
// figures: a pure function of what the pipelines returned.

struct round_values {
    std::vector<double> values; // one per figure_spec of the contender, in order
    std::string failure;        // why the round failed; then no values
    double of(const contender& c, quantity q, role who = role::whole) const;
};

round_values figures_of(const contender& c, const std::vector<pipeline_result>& results);

// Why a pipeline failed, in words, with what its processes said.
std::string failure_of(const contender& c, const pipeline_result& r);
