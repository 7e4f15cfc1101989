#pragma once

#include "analysis/intervals.h"

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

// Confidence sequences: intervals that hold at whatever round --rounds auto
// stops, made from the rounds in the order they ran.

// When --rounds auto stops, the interval it reports must hold the median at
// whatever round that is. A fixed-n interval does not: stopping the first time
// it is narrow enough picks the rounds that were narrow by luck (they held the
// median 91-93% of the time). A confidence sequence does: at every round it
// holds the median with 95% at once, so a run may stop on it whenever it likes.
// It is made as the fixed-n interval is, from the signs of the rounds against a
// candidate median: a candidate is kept while a test martingale on those signs
// (the likelihood ratio of a Beta(SEQUENCE_PRIOR, SEQUENCE_PRIOR) mixture of
// Bernoulli rates against one half) stays below 1/(1 - confidence), which by
// Ville's inequality it passes with chance at most 1 - confidence, ever. The
// kept candidates are order statistics between two ranks; what each round
// keeps is intersected with what the rounds before it kept, unless the rounds
// follow each other (serial_dependence): a level that moved is no one median
// to intersect about. No assumption on the distribution; the rounds
// independent given the machine's state.
// A prior of 2 makes it about as wide at 20-50 rounds as a fixed-n interval
// of 1.6-2.0 times fewer rounds; wider priors suit hundreds of rounds.
inline constexpr double SEQUENCE_PRIOR = 2;

// The 0-based ranks of the kept candidates among n values; none when the
// sequence has no finite end yet (fewer than MIN_ROUNDS_TO_STOP values at 95%).
inline constexpr std::size_t MIN_ROUNDS_TO_STOP = 9;
std::optional<std::pair<std::size_t, std::size_t>> median_sequence_ranks(std::size_t n, double confidence = 0.95);

// The confidence sequence's interval after the values, taken in the order the
// rounds ran; none before it has an end.
std::optional<interval> median_sequence_interval(const std::vector<double>& values, double confidence = 0.95);

// A confidence sequence for the mean of the logs of the values (the per-round
// log ratio of two contenders), which needs fewer rounds than the median's
// where the rounds are near normal: from 5 rounds it has an end (the
// median's from 9), at 12 and 20 rounds it is 35% and 19% narrower. A candidate mean m is kept
// while the scale-invariant mixture martingale
//   sqrt(c / (c + t)) (Q / (Q - S^2 / (c + t)))^(t / 2),
// S and Q the sum and the sum of squares of the t logs less m, stays below
// 1/(1 - confidence): the likelihood ratio of the rounds' shape under a mean
// of delta standard deviations, delta drawn from N(0, 1/c), against m, with
// the unknown deviation taken out by its invariance (Lai's t mixture), so
// Ville's inequality holds it at every round at once for normal rounds. The
// kept means are an interval about the mean of the logs; it is intersected
// across rounds as the median's is (not where the rounds follow each other),
// taken back out of logs, and widened to hold the rounds' median, which the
// ratio is said as. Simulated (fixed seed): it holds the level at least 97%
// of the time over 60 rounds for normal rounds, for Student's t with 3
// degrees of freedom and for a far round in twenty on either side; with far
// rounds all on one side it holds their median, not their mean. None for a
// value that is not positive, or before it has an end.
inline constexpr double MEAN_SEQUENCE_PRIOR = 1;
std::optional<interval> mean_sequence_interval(const std::vector<double>& values, double confidence = 0.95);

// Half the width of that interval, in logs, after t rounds whose logs have the
// sample standard deviation sd; none before it has an end.
std::optional<double> mean_sequence_half_width(std::size_t t, double sd, double confidence = 0.95);

// A comparison's per-round ratios: the mean sequence of their logs and the
// median's sequence, each at RATIO_PART_CONFIDENCE, intersected, so that the
// two together hold the level with 95% whatever the rounds' distribution
// (either may miss, 2.5% each): the mean's narrow where the rounds are near
// normal (it has an end from 6 rounds), the median's where far rounds swell
// a standard deviation (from 11). Two that do not meet give their hull.
inline constexpr double RATIO_PART_CONFIDENCE = 0.975;
inline constexpr std::size_t MIN_RATIO_ROUNDS_TO_STOP = 6;
std::optional<interval> ratio_sequence_interval(const std::vector<double>& values);
