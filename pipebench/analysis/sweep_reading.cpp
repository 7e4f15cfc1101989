/*
 * Turns the sweep points of a run record into rows and into sentences a person can read. Both
 * readers start from rows_of, which gives one row per point of the swept parameter, sorted by
 * value, and both end by listing the points that could not be read. read_sizes finds the highest
 * median, sets the other sizes against it round by round and looks for where the curve goes flat.
 * read_pairs finds a one-pair baseline instead and divides the others by it. Ratios are formed per
 * round before they are summarized, so what disturbs both sides of a round largely cancels.
 */
#include "analysis/sweep_reading.h"

#include "analysis/run_analysis.h"

#include "model/units.h"

#include <algorithm>
#include <cmath>

std::string percent_words(double confidence)
{
    const double percent = 100 * confidence;
    // The tolerance absorbs floating-point error in the product, so that 0.95 gives "95%" with no
    // decimal, while 0.995 gives "99.5%".
    return fixed(percent, std::fabs(percent - std::round(percent)) < 1e-9 ? 0 : 1) + "%";
}

int ratio_decimals(const summary& s)
{
    const int d = decimals("ratio", uncertainty(s));
    return s.ci ? decimals_apart_from_one("ratio", d, s.ci->low, s.ci->high) : d;
}

double point_confidence(std::size_t points)
{
    // Every pair of points counts as one comparison: 5 points make 10 pairs, so each gets 0.05 /
    // 10 and the confidence is 0.995. Below 2 points the formula would give 0 pairs and a division
    // by zero, so 1 is used and the result is 0.95.
    const double pairs = points < 2 ? 1 : static_cast<double>(points * (points - 1) / 2);
    return 1 - 0.05 / pairs;
}

namespace {

// a / b round by round, over the rounds both have: a contender that failed
// counted only the first rounds.
std::vector<double> per_round(const std::vector<double>& a, const std::vector<double>& b)
{
    std::vector<double> ratios;
    // Index i is the same round in both series, which is what makes the ratio paired. A round
    // whose divisor is not positive is dropped, so the result may be shorter than both inputs and
    // its indices need not be round numbers.
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (b[i] > 0)
            ratios.push_back(a[i] / b[i]);
    return ratios;
}

// Gives a pointer into the record, so it must not outlive the record. A figure that is missing and
// one with no values both come back as null, so a non-null result has at least one value.
const std::vector<double>* values_of(const run_record& record, std::size_t contender, quantity q)
{
    const figure* f = record.find(contender, q);
    return f && !f->values.empty() ? &f->values : nullptr;
}

// What kept a point from being read: its set-up refused (a size the kernel
// would not give), a check that was not exact, a round that failed.
std::string mark_of_point(const run_record& record, std::size_t contender)
{
    const std::string setup = "cannot set up the carrier: ";
    const auto said = [&](const std::string& why) {
        // Keeps only what follows the set-up phrase, wherever it stands: "x: cannot set up the
        // carrier: no room" becomes "refused: no room". A text without the phrase is passed
        // through unchanged.
        const std::size_t at = why.find(setup);
        return at == std::string::npos ? why : "refused: " + why.substr(at + setup.size());
    };
    // An inexact check takes precedence over a recorded failure. rfind with position 0 tests
    // whether the verdict begins with the phrase.
    if (const carrier_check* c = inexact_check(record, contender))
        return c->verdict.rfind(setup, 0) == 0 ? said(c->verdict) : "not exact: " + c->verdict;
    // A failure message may begin with the contender's own label, which is cut off below because
    // the row already says which point it is. An index past the contenders gives an empty label,
    // which cuts nothing.
    const std::string label = contender < record.contenders.size() ? record.contenders[contender].label + ": " : "";
    for (const contender_failure& f : record.failures)
        if (f.contender == contender) {
            const std::string why = f.message.rfind(label, 0) == 0 ? f.message.substr(label.size()) : f.message;
            return why.find(setup) != std::string::npos ? said(why) : "failed: " + why;
        }
    return "";
}

// "0.52x (99.5% CI 0.50-0.55)"
std::string ratio_words(const summary& s, double confidence)
{
    const int d = ratio_decimals(s);
    std::string text = fixed(s.median, d) + "x";
    if (s.ci)
        text += " (" + percent_words(confidence) + " CI " + interval_text(*s.ci, d) + ")";
    return text;
}

// Dereferences row.level, so it may be called only for a row that has one.
std::string level_words(const sweep_row& row)
{
    return fixed(row.level->median, row.decimals) + " GB/s";
}

std::vector<sweep_row> rows_of(const run_record& record, const sweep_axis& axis)
{
    std::vector<sweep_row> rows;
    for (const sweep_point& p : record.sweep_points) {
        if (p.what != axis.what)
            continue;
        sweep_row row;
        row.contender = p.contender;
        row.value = p.value;
        row.mark = mark_of_point(record, p.contender);
        if (const auto* v = values_of(record, p.contender, axis.level)) {
            row.level = summarize(*v, rounds_kind_of(record));
            row.decimals = decimals("GB/s", uncertainty(*row.level));
        }
        if (const auto* v = values_of(record, p.contender, quantity::each_throughput)) {
            row.each = summarize(*v, rounds_kind_of(record));
            row.each_decimals = decimals("GB/s", uncertainty(*row.each));
        }
        rows.push_back(std::move(row));
    }
    // The readers rely on ascending values: the search for the flat part, the first and last size
    // named, and the largest number of pairs all come from this order. Being stable, the sort
    // leaves points of equal value in record order.
    std::stable_sort(rows.begin(), rows.end(), [](const sweep_row& a, const sweep_row& b) { return a.value < b.value; });
    return rows;
}

// The fewest rounds that give an interval of the median at this confidence.
// The fewest rounds that give an interval at this confidence: a fixed-n one,
// or under --rounds auto the sequence's.
std::size_t rounds_for(double confidence, rounds_kind kind)
{
    // Tries one count after another, since only the rank functions know whether a count has an
    // interval. The cap ends the loop for a confidence no count below it satisfies, and is then
    // itself returned.
    std::size_t n = MIN_ROUNDS_FOR_INTERVAL;
    while (n < 100000
        && !(kind == rounds_kind::until_precise ? median_sequence_ranks(n, confidence) : median_ranks(n, confidence)))
        ++n;
    return n;
}

void left_out_lines(sweep_reading& r)
{
    for (const sweep_row& row : r.rows)
        if (!row.mark.empty() || !row.level)
            r.lines.push_back("not read: " + r.axis.words(row.value) + " ("
                + (row.mark.empty() ? "no rounds" : row.mark) + ")");
}

} // namespace

std::string top_words(const sweep_reading& reading)
{
    return reading.best_told ? "the best" : "the highest";
}

sweep_reading read_sizes(const run_record& record, const sweep_axis& axis)
{
    sweep_reading r;
    r.axis = axis;
    r.shape = sweep_shape::peak;
    r.rows = rows_of(record, axis);
    // Holds indices into r.rows, not rows, and in ascending order of value, as the rows are
    // sorted.
    std::vector<std::size_t> usable;
    for (std::size_t i = 0; i < r.rows.size(); ++i)
        if (r.rows[i].level && r.rows[i].mark.empty())
            usable.push_back(i);
    if (usable.empty()) {
        r.lines.push_back("no size ran: nothing to read");
        left_out_lines(r);
        return r;
    }
    // max_element returns the first of equal maxima, so of two sizes with the same median the
    // smaller is taken.
    const std::size_t best = *std::max_element(usable.begin(), usable.end(),
        [&](std::size_t a, std::size_t b) { return r.rows[a].level->median < r.rows[b].level->median; });
    r.best = best;
    r.confidence = point_confidence(usable.size());
    // This dereference and the one in the loop hold because a usable row has a level, and rows_of
    // sets a level only when values_of found this same figure.
    const std::vector<double>& top = *values_of(record, r.rows[best].contender, axis.level);
    bool too_few = false;
    for (const std::size_t i : usable) {
        if (i == best)
            continue;
        const std::vector<double> ratios = per_round(*values_of(record, r.rows[i].contender, axis.level), top);
        summary s = summarize(ratios, rounds_kind_of(record));
        // Replaces the interval summarize made with one at the confidence shared among the sizes;
        // the rest of the summary stays. With 5 usable sizes that is 99.5%.
        s.ci = record.rounds_auto ? median_sequence_interval(ratios, r.confidence) : median_interval(ratios, r.confidence);
        // A size counts as lower only when its whole interval is below 1: 0.90 to 0.98 does, 0.90
        // to 1.02 does not. Without an interval it stays not lower, and too_few then keeps that
        // from being read as a flat curve.
        r.rows[i].lower = s.ci && s.ci->high < 1;
        too_few = too_few || !s.ci;
        r.rows[i].against = s;
    }
    r.best_told = !too_few && std::all_of(usable.begin(), usable.end(), [&](std::size_t i) { return i == best || r.rows[i].lower; });
    std::string within;
    for (const std::size_t i : usable)
        if (i != best && !r.rows[i].lower && r.rows[i].against && r.rows[i].against->ci)
            within += (within.empty() ? "" : ", ") + r.axis.words(r.rows[i].value);
    // top_words reads best_told, so this must come after it is set.
    const std::string top_name = top_words(r);
    const std::string best_words = top_name + ": " + r.axis.words(r.rows[best].value) + " at " + level_words(r.rows[best])
        + (within.empty() ? "" : ", not told apart from " + within);
    if (usable.size() == 1) {
        r.lines.push_back("one size ran, " + r.axis.words(r.rows[best].value) + ": no curve to read");
    } else if (too_few) {
        r.lines.push_back(std::to_string(record.rounds) + (record.rounds == 1 ? " counted round is" : " counted rounds are")
            + " too few to tell where the throughput"
            " flattens across " + std::to_string(usable.size()) + " sizes (" + best_words + "): it takes "
            + std::to_string(rounds_for(r.confidence, rounds_kind_of(record))) + " rounds or more");
    } else {
        // From the first size after the last one below the best, none is.
        std::size_t k = usable.size();
        // Walks back from the largest size over those not lower. If only the first and third of
        // five sizes are lower, k stops at 3 and the flat part starts at the fourth; the second,
        // though not lower, is left out because a lower one follows it. If the largest size is
        // itself lower, k stays at the end and there is no flat part.
        while (k > 0 && !r.rows[usable[k - 1]].lower)
            --k;
        if (k < usable.size())
            r.flattens_at = usable[k];
        // The order of the cases below matters. No start means the largest size is lower; a start
        // at the first size means none is. A start at the last size means a rise only if that size
        // is also the best: when the first is best, the second lower and the third not, the last
        // case applies.
        const std::optional<std::size_t> from = r.flattens_at;
        const std::string first = r.axis.words(r.rows[usable.front()].value);
        const std::string last = r.axis.words(r.rows[usable.back()].value);
        if (!from)
            r.lines.push_back("it peaks at " + r.axis.words(r.rows[best].value) + " and falls after it, to "
                + last + ": no flattening within the sizes swept (" + best_words + ")");
        else if (*from == usable.front())
            r.lines.push_back("from " + first + " on, no difference at this noise: every size swept is within the"
                " noise of " + top_name + " (" + best_words + ")");
        else if (*from == usable.back() && best == usable.back())
            r.lines.push_back("still rising at " + last + ", the largest size swept: it does not flatten within the"
                " sizes swept (" + best_words + ")");
        else
            r.lines.push_back("from " + r.axis.words(r.rows[*from].value) + " on, no difference at this noise ("
                + best_words + ")");
        // Only sizes compared in the loop above can be lower, so against is set for each one named
        // here.
        std::string slower;
        for (const std::size_t i : usable)
            if (r.rows[i].lower)
                slower += (slower.empty() ? "" : ", ") + r.axis.words(r.rows[i].value) + " "
                    + ratio_words(*r.rows[i].against, r.confidence);
        if (!slower.empty())
            r.lines.push_back("slower than " + top_name + ": " + slower);
    }
    left_out_lines(r);
    return r;
}

sweep_reading read_pairs(const run_record& record, const sweep_axis& axis)
{
    sweep_reading r;
    r.axis = axis;
    r.shape = sweep_shape::scaling;
    r.rows = rows_of(record, axis);
    // One pair: the point of 1 pair, else the pair through a pipe, which runs
    // where the first pair does.
    const std::vector<double>* one = nullptr;
    // The baseline has to come from an unmarked point of 1 pair with per-pair figures; its row is
    // remembered so that it is not compared with itself.
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        const auto* v = values_of(record, r.rows[i].contender, quantity::each_throughput);
        if (r.rows[i].value == 1 && r.rows[i].mark.empty() && v) {
            one = v;
            r.baseline_row = i;
        }
    }
    r.baseline = "the point of " + axis.words(1);
    // Falls back to the first contender's plain throughput. baseline_row then stays empty, so
    // every readable row gets an against.
    if (!one && !record.contenders.empty()) {
        one = values_of(record, 0, quantity::throughput);
        r.baseline = "the pair through a pipe (" + record.contenders[0].label + ")";
    }
    // Points into r.rows, which must not grow or be reordered while it is in use. Both it and
    // scale are overwritten at each readable row, so they end at the largest number of pairs.
    const sweep_row* last = nullptr;
    std::optional<summary> scale;
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        sweep_row& row = r.rows[i];
        if (!row.level || !row.each || !row.mark.empty() || !one)
            continue;
        // row.level vouches for this dereference only when the axis's level is the total
        // throughput, so the axis passed in must be of that kind. With one pair at 8 GB/s and four
        // pairs at 20 in all, the ratio is 2.5; at 6 each, against is 0.75.
        scale = summarize(per_round(*values_of(record, row.contender, quantity::total_throughput), *one), rounds_kind_of(record));
        last = &row;
        if (r.baseline_row != i) // one pair against itself says nothing
            row.against = summarize(
                per_round(*values_of(record, row.contender, quantity::each_throughput), *one), rounds_kind_of(record));
    }
    if (!one) {
        // These cases leave out one: a baseline but no readable row, where the only lines are
        // those for points left out.
        r.lines.push_back("no one pair ran to set the others against");
    } else if (last && !last->against) {
        r.lines.push_back("one pair only: no more pairs to set against it");
    } else if (last) {
        r.lines.push_back("at " + r.axis.words(last->value) + ": " + level_words(*last) + " in all, "
            + ratio_words(*scale, 0.95) + " one pair's throughput; each pair's own drain rate at "
            + ratio_words(*last->against, 0.95) + " of one pair's (" + r.baseline + ")");
        // The two columns measure different spans, and do not multiply out.
        r.lines.push_back("in all: every pair's stream over the wall time of the slowest pair, start to end; each: the"
                          " median pair's own drain rate, its stream over its drain time, which leaves out the pairs'"
                          " start and the wait for the slowest, so in all is at most pairs times each");
    }
    left_out_lines(r);
    return r;
}

