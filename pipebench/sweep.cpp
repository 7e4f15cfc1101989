/*
 * Turns a sweep's text into contenders, and the finished record back into a reading of how
 * throughput changes with pipe size or with the number of pairs. parse_sweep checks the values,
 * and add_sweeps makes a contender for each and notes its index in a sweep point; that index is
 * how read_sweeps later finds the point's figures and failures. The reading holds rows sorted by
 * value, the verdict in words and row indexes such as the best, and the table, the chart and the
 * JSON are all drawn from it, so they tell the same story. Points that failed keep their row, with
 * a mark saying why.
 */
#include "sweep.h"

#include "carriers.h"
#include "options.h"
#include "units.h"
#include "views.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// The one list of what can be swept: name, words for the axis, least and most value, and whether
// values are sizes. Parsing, error messages and the order of the readings follow it. Its first
// entry is also what parameter_info falls back on.
constexpr sweep_parameter_info kParameters[] = {
    // F_SETPIPE_SZ takes an int.
    {sweep_parameter::pipe_size, "pipe-size", "pipe size", 1, INT_MAX, true},
    {sweep_parameter::pairs, "pairs", "pairs at once", 1, 256, false},
};

std::string parameter_names()
{
    std::string names;
    for (const sweep_parameter_info& p : kParameters)
        names += (names.empty() ? "" : ", ") + std::string(p.name);
    return names;
}

// One value: a whole number, and for sizes k (KiB) or m (MiB) after it.
std::optional<long long> parse_value(const std::string& text, const sweep_parameter_info& p, std::string& error)
{
    // On failure the result is none and error says why; on success error is left alone. Plain
    // counts leave the limits to parse_whole, while sizes are checked here after the unit is
    // applied.
    std::string why;
    if (!p.sizes) {
        const auto n = parse_whole(text, p.least, p.most, why);
        if (!n)
            error = why;
        return n;
    }
    std::string digits = text;
    long long unit = 1;
    if (!digits.empty() && (digits.back() == 'k' || digits.back() == 'K'))
        unit = 1024;
    else if (!digits.empty() && (digits.back() == 'm' || digits.back() == 'M'))
        unit = 1024 * 1024;
    if (unit > 1)
        digits.pop_back();
    // The full range is allowed here so that a number too large or zero gets its own message below
    // instead of "not a size".
    const auto n = parse_whole(digits, 0, LLONG_MAX, why);
    if (!n) {
        error = "not a size (bytes, or with k or m): " + text;
        return std::nullopt;
    }
    // Dividing the limit instead of multiplying the number keeps a huge input from overflowing.
    // With m the limit is INT_MAX / 1048576 = 2047, so 2047m passes and 2048m is refused.
    if (*n > p.most / unit) {
        error = "beyond what a pipe's size can be set to (" + std::to_string(p.most) + " bytes, an int): " + text;
        return std::nullopt;
    }
    // Catches 0, 0k and 0m. A least of one also matters to ranges, which could not grow by
    // doubling from zero.
    if (*n * unit < p.least) {
        error = "not a size of at least one byte: " + text;
        return std::nullopt;
    }
    return *n * unit;
}

// Empty parts are kept: "4k,,1m" gives three parts and "4k," two, so that parse_sweep can refuse
// them instead of passing over a typing slip.
std::vector<std::string> split(const std::string& text, char at)
{
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t found; (found = text.find(at, from)) != std::string::npos; from = found + 1)
        parts.push_back(text.substr(from, found - from));
    parts.push_back(text.substr(from));
    return parts;
}

// 0.95 gives "95%" and 0.995 gives "99.5%". The tolerance is there because 100 times a computed
// confidence can miss a whole number by a rounding error.
std::string percent_words(double confidence)
{
    const double percent = 100 * confidence;
    return fixed(percent, std::fabs(percent - std::round(percent)) < 1e-9 ? 0 : 1) + "%";
}

// a / b round by round, over the rounds both have: a contender that failed
// counted only the first rounds.
std::vector<double> per_round(const std::vector<double>& a, const std::vector<double>& b)
{
    std::vector<double> ratios;
    // Matching by index works because a contender that fails is out for good, so value i of both
    // sides comes from round i. Lists of 8 and 5 values give 5 ratios, fewer if a divisor is not
    // above zero.
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (b[i] > 0)
            ratios.push_back(a[i] / b[i]);
    return ratios;
}

// A figure without values counts as no figure, so a caller that gets a pointer has at least one
// value. It points into the record and lasts only as long as the record is unchanged.
const std::vector<double>* values_of(const run_record& record, std::size_t contender, quantity q)
{
    const figure* f = record.find(contender, q);
    return f && !f->values.empty() ? &f->values : nullptr;
}

// What kept a point from being read: its set-up refused (a size the kernel
// would not give), a check that was not exact, a round that failed.
std::string mark_of_point(const run_record& record, std::size_t contender)
{
    // Must stay the same text as check_verdict in rounds.cpp puts before a set-up failure: it is
    // how a refusal is told from other trouble.
    const std::string setup = "cannot set up the carrier: ";
    // Keeps what follows the set-up words, wherever they stand in the message: "cannot set up the
    // carrier: too big" becomes "refused: too big".
    const auto said = [&](const std::string& why) {
        const std::size_t at = why.find(setup);
        return at == std::string::npos ? why : "refused: " + why.substr(at + setup.size());
    };
    // Checks come before failures: a contender whose check was not exact is left out of the
    // rounds, so its verdict is the whole reason.
    for (const carrier_check& c : record.checks)
        if (c.contender == contender && !c.exact)
            return c.verdict.rfind(setup, 0) == 0 ? said(c.verdict) : "not exact: " + c.verdict;
    // A record read back names a failure by its contender's label only.
    const std::string label = contender < record.contenders.size() ? record.contenders[contender].label + ": " : "";
    for (const contender_failure& f : record.failures)
        if (f.contender == contender || (f.contender == NO_CONTENDER && !label.empty() && f.message.rfind(label, 0) == 0)) {
            // The label is cut off by its length, so a message matched by index has to begin with
            // the label as well.
            const std::string why = f.message.substr(label.size());
            return why.find(setup) != std::string::npos ? said(why) : "failed: " + why;
        }
    return "";
}

// The uncertainty sets the digits; with an interval its two bounds have a say too, as they are
// printed with the same number of digits.
int ratio_decimals(const summary& s)
{
    const int d = decimals("ratio", uncertainty(s));
    return s.ci ? decimals_apart_from_one("ratio", d, s.ci->low, s.ci->high) : d;
}

// "0.52x (99.5% CI 0.50-0.55)"
std::string ratio_words(const summary& s, double confidence)
{
    const int d = ratio_decimals(s);
    std::string text = fixed(s.median, d) + "x";
    if (s.ci)
        text += " (" + percent_words(confidence) + " CI " + fixed(s.ci->low, d) + "-" + fixed(s.ci->high, d) + ")";
    return text;
}

// "0.52x 0.50-0.55": the confidence is in the column's header.
std::string ratio_cell(const summary& s)
{
    const int d = ratio_decimals(s);
    return fixed(s.median, d) + "x" + (s.ci ? " " + fixed(s.ci->low, d) + "-" + fixed(s.ci->high, d) : "");
}

// Needs a row with a level: the callers pass the best row or one whose level they have tested.
std::string level_words(const sweep_row& row)
{
    return fixed(row.level->median, row.decimals) + " GB/s";
}

// One row for each point of this parameter, those without values included, so that the views can
// show what is missing. The level is one pair's throughput in a size sweep and that of all pairs
// together in a pairs sweep.
std::vector<sweep_row> rows_of(const run_record& record, sweep_parameter what)
{
    std::vector<sweep_row> rows;
    for (const sweep_point& p : record.sweep_points) {
        if (p.what != what)
            continue;
        sweep_row row;
        row.contender = p.contender;
        row.value = p.value;
        // Set apart from the level: a contender that failed in its fifth counted round has both a
        // mark and four rounds of values. Readers therefore test for a level and an empty mark
        // together.
        row.mark = mark_of_point(record, p.contender);
        const quantity level = what == sweep_parameter::pipe_size ? quantity::throughput : quantity::total_throughput;
        if (const auto* v = values_of(record, p.contender, level)) {
            row.level = summarize(*v);
            row.decimals = decimals("GB/s", uncertainty(*row.level));
        }
        if (const auto* v = values_of(record, p.contender, quantity::each_throughput)) {
            row.each = summarize(*v);
            row.each_decimals = decimals("GB/s", uncertainty(*row.each));
        }
        rows.push_back(std::move(row));
    }
    // Sorting comes before any row is referred to by index: best, flattens_at and baseline_row are
    // positions in this order, and "the last row" means the largest value.
    std::stable_sort(rows.begin(), rows.end(), [](const sweep_row& a, const sweep_row& b) { return a.value < b.value; });
    return rows;
}

// The fewest rounds that give an interval of the median at this confidence.
std::size_t rounds_for(double confidence)
{
    // Tries one round more at a time. At 99.5% the span from least to greatest of n values covers
    // 1 - 2/2^n: 8 rounds give 99.2%, 9 give 99.6%, so the answer is 9. The cap ends the search
    // for a confidence that is out of reach.
    std::size_t n = MIN_ROUNDS_FOR_INTERVAL;
    while (n < 100000 && !median_ranks(n, confidence))
        ++n;
    return n;
}

// Called last, so that these lines follow the reading itself. A row that has neither values nor a
// mark is reported as "no rounds".
void left_out_lines(sweep_reading& r)
{
    for (const sweep_row& row : r.rows)
        if (!row.mark.empty() || !row.level)
            r.lines.push_back("not read: " + point_words(r.what, row.value) + " ("
                + (row.mark.empty() ? "no rounds" : row.mark) + ")");
}

// Compares each size with the best one round by round, then looks for the size from which none is
// clearly lower. Rows with a mark take no part, even if they have values from before they failed.
sweep_reading read_sizes(const run_record& record)
{
    sweep_reading r;
    r.what = sweep_parameter::pipe_size;
    r.rows = rows_of(record, r.what);
    std::vector<std::size_t> usable;
    for (std::size_t i = 0; i < r.rows.size(); ++i)
        if (r.rows[i].level && r.rows[i].mark.empty())
            usable.push_back(i);
    if (usable.empty()) {
        r.lines.push_back("no size ran: nothing to read");
        left_out_lines(r);
        return r;
    }
    // Among equal medians max_element keeps the first, which is the smallest size as the rows are
    // sorted.
    const std::size_t best = *std::max_element(usable.begin(), usable.end(),
        [&](std::size_t a, std::size_t b) { return r.rows[a].level->median < r.rows[b].level->median; });
    r.best = best;
    // Stricter the more sizes there are, as each one is set against the best; see
    // point_confidence.
    r.confidence = point_confidence(usable.size());
    // Not null here: a usable row has a level, and rows_of sets that from this same figure.
    const std::vector<double>& top = *values_of(record, r.rows[best].contender, quantity::throughput);
    bool too_few = false;
    for (const std::size_t i : usable) {
        if (i == best)
            continue;
        const std::vector<double> ratios = per_round(*values_of(record, r.rows[i].contender, quantity::throughput), top);
        summary s = summarize(ratios);
        // Replaces the interval summarize gave with one at the confidence that allows for the
        // number of sizes.
        s.ci = median_interval(ratios, r.confidence);
        // Lower only if the whole interval lies below 1: 0.50-0.55 is, 0.97-1.01 is within the
        // noise.
        r.rows[i].lower = s.ci && s.ci->high < 1;
        // One size without an interval is enough to hold back the verdict, as a size that cannot
        // be judged would otherwise pass for one as good as the best.
        too_few = too_few || !s.ci;
        r.rows[i].against = s;
    }
    const std::string best_words = "the best: " + point_words(r.what, r.rows[best].value) + " at "
        + level_words(r.rows[best]);
    if (usable.size() == 1) {
        r.lines.push_back("one size ran, " + point_words(r.what, r.rows[best].value) + ": no curve to read");
    } else if (too_few) {
        r.lines.push_back(std::to_string(record.rounds) + " counted rounds are too few to tell where the throughput"
            " flattens across " + std::to_string(usable.size()) + " sizes (" + best_words + "): it takes "
            + std::to_string(rounds_for(r.confidence)) + " rounds or more");
    } else {
        // From the first size after the last one below the best, none is.
        std::size_t k = usable.size();
        // Walks back from the largest size while none is lower. For lower, equal, equal it stops
        // at k = 1, the second size; for lower, equal, lower it stays at the end, and the curve
        // has no flat part.
        while (k > 0 && !r.rows[usable[k - 1]].lower)
            --k;
        // Also set when it is the first or the last usable size, which the words below treat as
        // cases of their own; sweep_chart repeats that test before it draws a line there.
        if (k < usable.size())
            r.flattens_at = usable[k];
        const std::optional<std::size_t> from = r.flattens_at;
        const std::string first = point_words(r.what, r.rows[usable.front()].value);
        const std::string last = point_words(r.what, r.rows[usable.back()].value);
        if (!from)
            r.lines.push_back("it peaks at " + point_words(r.what, r.rows[best].value) + " and falls after it, to "
                + last + ": no flattening within the sizes swept (" + best_words + ")");
        else if (*from == usable.front())
            r.lines.push_back("from " + first + " on, no difference at this noise: every size swept is within the"
                " noise of the best (" + best_words + ")");
        else if (*from == usable.back() && best == usable.back())
            r.lines.push_back("still rising at " + last + ", the largest size swept: it does not flatten within the"
                " sizes swept (" + best_words + ")");
        else
            r.lines.push_back("from " + point_words(r.what, r.rows[*from].value) + " on, no difference at this noise ("
                + best_words + ")");
        // Sizes on either side of the flat part are listed, so a fall after the peak shows here as
        // well.
        std::string slower;
        for (const std::size_t i : usable)
            if (r.rows[i].lower)
                slower += (slower.empty() ? "" : ", ") + point_words(r.what, r.rows[i].value) + " "
                    + ratio_words(*r.rows[i].against, r.confidence);
        if (!slower.empty())
            r.lines.push_back("slower than the best: " + slower);
    }
    left_out_lines(r);
    return r;
}

// Sets two ratios against one pair's throughput: that of all pairs together, which shows how the
// machine scales, and that of each pair, which shows what sharing costs. With one pair at 10 GB/s
// and four at 24 in all, 6 each, these are 2.4x and 0.6x.
sweep_reading read_pairs(const run_record& record)
{
    sweep_reading r;
    r.what = sweep_parameter::pairs;
    r.rows = rows_of(record, r.what);
    // One pair: the point of 1 pair, else the pair through a pipe, which runs
    // where the first pair does.
    const std::vector<double>* one = nullptr;
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        const auto* v = values_of(record, r.rows[i].contender, quantity::each_throughput);
        if (r.rows[i].value == 1 && r.rows[i].mark.empty() && v) {
            one = v;
            r.baseline_row = i;
        }
    }
    r.baseline = "the point of 1 pair";
    // The fallback takes contender 0 to be the pair through a pipe. baseline_row stays empty then,
    // so all the rows read get a ratio.
    if (!one && !record.contenders.empty()) {
        one = values_of(record, 0, quantity::throughput);
        r.baseline = "the pair through a pipe (" + record.contenders[0].label + ")";
    }
    const sweep_row* last = nullptr;
    // Set together with last, so it has a value wherever last is not null.
    std::optional<summary> scale;
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        sweep_row& row = r.rows[i];
        if (!row.level || !row.each || !row.mark.empty() || !one)
            continue;
        // Overwritten at each row: the sentence below speaks of the most pairs that could be read.
        scale = summarize(per_round(*values_of(record, row.contender, quantity::total_throughput), *one));
        last = &row;
        if (r.baseline_row != i) // one pair against itself says nothing
            row.against = summarize(per_round(*values_of(record, row.contender, quantity::each_throughput), *one));
    }
    if (!one) {
        r.lines.push_back("no one pair ran to set the others against");
    } else if (last && !last->against) {
        // Rows are sorted, so a last row without a ratio is the point of 1 pair itself, with
        // nothing larger read after it.
        r.lines.push_back("one pair only: no more pairs to set against it");
    } else if (last) {
        r.lines.push_back("at " + point_words(r.what, last->value) + ": " + level_words(*last) + " in all, "
            + ratio_words(*scale, 0.95) + " one pair's throughput; each pair at " + ratio_words(*last->against, 0.95)
            + " of one pair's (" + r.baseline + ")");
    }
    left_out_lines(r);
    return r;
}

std::string svg_num(double v)
{
    return fixed(v, 1);
}

} // namespace

// Returns a reference into the static table, good for the whole run; a value not in the table gets
// the first entry.
const sweep_parameter_info& parameter_info(sweep_parameter p)
{
    for (const sweep_parameter_info& i : kParameters)
        if (i.what == p)
            return i;
    return kParameters[0];
}

// The name must match in full, capitals included.
std::optional<sweep_parameter> parameter_named(std::string_view name)
{
    for (const sweep_parameter_info& i : kParameters)
        if (name == i.name)
            return i.what;
    return std::nullopt;
}

// Reads text such as "pipe-size=4k..32k,1m", here into 4096, 8192, 16384, 32768 and 1048576. The
// result has at least one value, all within the parameter's limits and strictly increasing.
// Otherwise it is none, and error says what was wrong.
std::optional<sweep_request> parse_sweep(const std::string& text, std::string& error)
{
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos) {
        error = "not NAME=LIST (pipe-size=4k,64k,1m or pairs=1..8): " + text;
        return std::nullopt;
    }
    const std::string name = text.substr(0, eq);
    const auto what = parameter_named(name);
    if (!what) {
        error = "unknown parameter (" + parameter_names() + "): " + name;
        return std::nullopt;
    }
    const sweep_parameter_info& p = parameter_info(*what);
    const std::string list = text.substr(eq + 1);
    if (list.empty()) {
        error = "no values after " + name + "=";
        return std::nullopt;
    }
    // The values in bytes or pairs; said, below, runs parallel to them, so an entry is pushed to
    // both or to neither.
    sweep_request request{*what, {}};
    std::vector<std::string> said; // as written, for the messages
    for (const std::string& item : split(list, ',')) {
        if (item.empty()) {
            error = "an empty value in " + list;
            return std::nullopt;
        }
        const std::size_t dots = item.find("..");
        if (dots == std::string::npos) {
            const auto v = parse_value(item, p, error);
            if (!v)
                return std::nullopt;
            request.values.push_back(*v);
            said.push_back(item);
            continue;
        }
        const auto from = parse_value(item.substr(0, dots), p, error);
        // The end is parsed only if the start was good, so that error keeps the message about the
        // first mistake.
        const auto to = from ? parse_value(item.substr(dots + 2), p, error) : std::nullopt;
        if (!to)
            return std::nullopt;
        if (*from > *to) {
            error = "a reversed range: " + item;
            return std::nullopt;
        }
        // A range doubles: the sizes of pipes, and pairs, grow so.
        long long v = *from;
        // The end itself is left to the code after the loop. The limits keep values within an int,
        // so doubling a long long cannot overflow, and "4..4" skips the loop and yields one value.
        for (; v < *to; v *= 2) {
            request.values.push_back(v);
            said.push_back(p.sizes ? size_words(v) : std::to_string(v));
        }
        // The doubling must land on the end exactly: 1..8 gives 1, 2, 4, 8, while 1..6 steps from
        // 4 to 8 and is refused.
        if (v != *to) {
            error = "a range doubles from its first value, and " + item.substr(dots + 2) + " is not "
                + item.substr(0, dots) + " doubled: " + item;
            return std::nullopt;
        }
        request.values.push_back(v);
        said.push_back(item.substr(dots + 2));
    }
    for (std::size_t i = 1; i < request.values.size(); ++i) {
        // Looked at before the order, so that 4k,8k,4k is called repeated and not out of order.
        // Values are compared, not spellings: "64k,65536" is refused as "repeated: 65536 (as
        // 64k)".
        for (std::size_t j = 0; j < i; ++j) {
            if (request.values[j] == request.values[i]) {
                error = "repeated: " + said[i] + (said[i] == said[j] ? "" : " (as " + said[j] + ")");
                return std::nullopt;
            }
        }
        if (request.values[i] < request.values[i - 1]) {
            error = "not in increasing order: " + said[i] + " after " + said[i - 1];
            return std::nullopt;
        }
    }
    return request;
}

// Doubles from one page until the request fits: with pages of 4096 bytes, 100 gives 4096 and 5000
// gives 8192. A page size that is not positive, as sysconf returns on failure, is taken as 4096.
long long granted_pipe_size(long long bytes, long long page)
{
    long long size = page > 0 ? page : 4096;
    while (size < bytes)
        size *= 2;
    return size;
}

// Takes the largest unit that divides evenly, so no digits are lost: 1048576 is "1 MiB", 1572864
// is "1536 KiB" and 5000 stays "5000 bytes".
std::string size_words(long long bytes)
{
    if (bytes >= 1 << 20 && bytes % (1 << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0)
        return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string point_words(sweep_parameter p, long long value)
{
    if (p == sweep_parameter::pipe_size)
        return size_words(value);
    return std::to_string(value) + (value == 1 ? " pair" : " pairs");
}

// Appends one contender and one sweep point for each value asked. When it returns a problem, the
// plan keeps what was added before it, so it is not to be run then.
std::optional<problem> add_sweeps(
    plan& p, const options& opt, const helpers& programs, const carrier_places& places, const placing& where)
{
    const long page = sysconf(_SC_PAGESIZE);
    const carrier pipe = make_carrier(pipe_carrier(), places);
    for (const sweep_request& s : opt.sweeps) {
        const std::string name = parameter_info(s.what).name;
        // What the values came to, in the order of s.values, so a position found here also names
        // the size the user wrote.
        std::vector<long long> given;
        for (const long long v : s.values) {
            contender c;
            long long value = v;
            if (s.what == sweep_parameter::pipe_size) {
                value = granted_pipe_size(v, page);
                // Different sizes can round up to the same pipe, which would measure one point
                // twice: with pages of 4096 bytes, 5000 and 8k both come to 8192.
                if (const auto same = std::find(given.begin(), given.end(), value); same != given.end())
                    return problem{problem::kind::usage, "--sweep " + name + ": "
                            + size_words(s.values[static_cast<std::size_t>(same - given.begin())]) + " and "
                            + size_words(v) + " are both a pipe of " + size_words(value) + " here"};
                if (value != v)
                    p.notes.push_back(name + " " + size_words(v) + ": the kernel gives a pipe a power of two bytes,"
                        " at least a page: it runs as " + size_words(value));
                // Label and point carry the size as rounded, not as asked; the note above is what
                // links the two.
                const std::string label = unique_label(p, "pipe of " + size_words(value));
                // Filled by position, so the order must follow contender's declaration. The
                // checker runs on the reader's processor, in the reader's place.
                c = {{label, "the " + label, "", "", false}, sized_pipe_carrier(static_cast<long>(value), label),
                    {{{programs.pipefill}, where.writer_cpu}}, {{{programs.pipedrain}, where.reader_cpu}},
                    {{{programs.blockcheck}, where.reader_cpu}}, true, true, "the writer",
                    {{quantity::drain_time}, {quantity::throughput}}};
            } else {
                std::string note;
                c = pairs_at_once(static_cast<int>(v), unique_label(p, point_words(s.what, v)), programs, pipe, where,
                    note);
                // sweep_chart later looks for this note by the contender's label at its start.
                p.notes.push_back(note);
            }
            given.push_back(value);
            p.contenders.push_back(std::move(c));
            // After the push, so that size() - 1 is the contender just added. The record keeps
            // this index, and values, checks and failures are found through it.
            p.sweep_points.push_back({p.contenders.size() - 1, s.what, value});
        }
    }
    return std::nullopt;
}

// The last value of a sweep is its largest, as parse_sweep accepts increasing lists only.
int most_pairs(const options& opt)
{
    long long most = opt.pairs;
    for (const sweep_request& s : opt.sweeps)
        if (s.what == sweep_parameter::pairs && !s.values.empty())
            most = std::max(most, s.values.back());
    return static_cast<int>(most);
}

// Shares the 5% chance of error among all pairs of points, since the best is picked from the same
// data and might have been any of them. Five points make 10 pairs, so 1 - 0.05 / 10 = 99.5%; with
// fewer than two points it stays at 95%.
double point_confidence(std::size_t points)
{
    const double pairs = points < 2 ? 1 : static_cast<double>(points * (points - 1) / 2);
    return 1 - 0.05 / pairs;
}

// Readings come in the order of kParameters, whatever order was asked for, and two sweeps of one
// parameter end up in a single reading.
std::vector<sweep_reading> read_sweeps(const run_record& record)
{
    std::vector<sweep_reading> readings;
    for (const sweep_parameter_info& p : kParameters) {
        if (std::none_of(record.sweep_points.begin(), record.sweep_points.end(),
                [&](const sweep_point& s) { return s.what == p.what; }))
            continue;
        readings.push_back(p.what == sweep_parameter::pipe_size ? read_sizes(record) : read_pairs(record));
    }
    return readings;
}

// An index outside the record's contenders falls back on the point's value for a name.
std::string against_name(const run_record& record, const sweep_reading& reading, const sweep_row& row)
{
    const std::string label = row.contender < record.contenders.size() ? record.contenders[row.contender].label
                                                                        : point_words(reading.what, row.value);
    if (reading.what == sweep_parameter::pipe_size)
        return label + ": throughput against the best size (" + percent_words(reading.confidence) + " CI)";
    return label + ": throughput of each pair against one pair";
}

namespace {

// An empty cell stands for no values or too few rounds for an interval.
cell interval_of(const std::optional<summary>& s, int d)
{
    if (!s || !s->ci)
        return {};
    return {fixed(s->ci->low, d) + "-" + fixed(s->ci->high, d)};
}

// The member pointer picks which number of the summary to print, so median, min and max share the
// handling of a missing one.
cell number(const std::optional<summary>& s, double summary::*member, int d)
{
    return s ? cell{fixed((*s).*member, d)} : cell{};
}

} // namespace

// Gives two blocks for a reading: the grid of numbers, then the lines of the reading as a list.
std::vector<block> sweep_blocks(const std::vector<sweep_reading>& readings)
{
    std::vector<block> blocks;
    for (const sweep_reading& r : readings) {
        table t;
        const bool sizes = r.what == sweep_parameter::pipe_size;
        if (sizes)
            t.columns = {{"pipe size"}, {"GB/s", true}, {"95% CI", true}, {"min", true}, {"max", true},
                {"x the best (" + percent_words(r.confidence) + " CI)", true}, {""}};
        else
            t.columns = {{"pairs", true}, {"in all, GB/s", true}, {"95% CI", true}, {"min", true}, {"max", true},
                {"each, GB/s", true}, {"95% CI", true}, {"each against one pair (95% CI)", true}, {""}};
        for (std::size_t i = 0; i < r.rows.size(); ++i) {
            const sweep_row& row = r.rows[i];
            const int d = row.decimals;
            // Cells go in by position and must match the headers above: seven columns for sizes,
            // nine for pairs, the two extra ones being each pair's throughput and its interval.
            std::vector<cell> cells{{sizes ? size_words(row.value) : std::to_string(row.value)},
                number(row.level, &summary::median, d), interval_of(row.level, d), number(row.level, &summary::min, d),
                number(row.level, &summary::max, d)};
            if (!sizes) {
                cells.push_back(number(row.each, &summary::median, row.each_decimals));
                cells.push_back(interval_of(row.each, row.each_decimals));
            }
            // The row the others are set against is named, as it has no ratio to itself. A point
            // that was not read leaves this cell empty, and its mark follows in the last one.
            const std::string against = sizes && r.best == i ? "the best"
                : r.baseline_row == i                      ? "one pair"
                : row.against                              ? ratio_cell(*row.against)
                                                           : "";
            cells.push_back({against});
            cells.push_back({row.mark});
            t.rows.push_back(std::move(cells));
        }
        const std::string name = parameter_info(r.what).name;
        blocks.push_back({block::kind::grid,
            sizes ? name + " sweep: the pair through a pipe of each size:" : name + " sweep: pairs at once, each through a pipe of its own:",
            {}, std::move(t)});
        blocks.push_back({block::kind::list, "", r.lines, {}});
    }
    return blocks;
}

// Returns one SVG group moved down by y, to be placed inside a larger picture. The plot spans y 50
// to 280 within it and the last caption line sits at 356, so the caller has to leave that much
// height; a width of 800 leaves 690 for the plot.
std::string sweep_chart(const run_record& record, const sweep_reading& r, int y, int width)
{
    const bool sizes = r.what == sweep_parameter::pipe_size;
    const int left = 70;
    const int right = 40;
    const int top = 50;
    const int plot_h = 230;
    const int bottom = top + plot_h;
    const int plot_w = width - left - right;
    // Member pointers say which summary and digits of a row a line shows, so one drawing loop
    // serves both the total and each pair.
    struct series {
        std::string name;
        std::string colour;
        std::optional<summary> sweep_row::*of;
        int sweep_row::*digits;
    };
    std::vector<series> lines{{sizes ? "throughput" : "in all", "#2e86c1", &sweep_row::level, &sweep_row::decimals}};
    if (!sizes)
        lines.push_back({"each pair", "#e67e22", &sweep_row::each, &sweep_row::each_decimals});

    // Across: the parameter, on a log scale for sizes; up: GB/s from 0.
    double low = 0;
    double high = 0;
    double peak = 0;
    bool every_interval = true;
    // Marked rows still widen the horizontal range, so a refused size keeps its place on the axis.
    // They are left out of the peak, which is the top of the highest band and not the highest
    // median, so that the bands fit.
    for (const sweep_row& row : r.rows) {
        const double x = sizes ? std::log2(static_cast<double>(row.value)) : static_cast<double>(row.value);
        low = &row == &r.rows.front() ? x : std::min(low, x);
        high = &row == &r.rows.front() ? x : std::max(high, x);
        for (const series& s : lines)
            if (const auto& v = row.*(s.of); v && row.mark.empty()) {
                peak = std::max(peak, v->ci ? v->ci->high : v->max);
                every_interval = every_interval && v->ci.has_value();
            }
    }
    const auto [tick, scale_max] = scale_for(peak);
    // On the log scale 4 KiB, 64 KiB and 1 MiB are evenly spaced, at 12, 16 and 20. With a single
    // value high equals low, and the point goes to the middle instead of dividing by zero.
    const auto x_of = [&](long long value) {
        const double x = sizes ? std::log2(static_cast<double>(value)) : static_cast<double>(value);
        return high > low ? left + plot_w * (x - low) / (high - low) : left + plot_w / 2.0;
    };
    // SVG counts y downwards, so values are taken off the bottom: 0 lies at 280 and scale_max at
    // 50.
    const auto y_of = [&](double v) { return bottom - plot_h * v / scale_max; };

    std::string svg = "<g transform=\"translate(0," + std::to_string(y) + ")\">\n";
    svg += "<text x=\"12\" y=\"24\" font-size=\"16\" font-weight=\"bold\">"
        + xml_escape(std::string(parameter_info(r.what).name) + " sweep: throughput, GB/s, by "
            + parameter_info(r.what).axis + (sizes ? " (log scale)" : "") + "; band: "
            + (every_interval ? "95% interval" : "min to max"))
        + "</text>\n";
    // Adding ticks up gathers rounding errors; the half tick of slack keeps the topmost line from
    // being lost to them.
    for (double t = 0; t <= scale_max + tick / 2; t += tick) {
        const std::string ty = svg_num(y_of(t));
        svg += "<line x1=\"" + std::to_string(left) + "\" y1=\"" + ty + "\" x2=\"" + std::to_string(left + plot_w)
            + "\" y2=\"" + ty + "\" stroke=\"#ddd\"/>\n";
        svg += "<text x=\"" + std::to_string(left - 6) + "\" y=\"" + svg_num(y_of(t) + 4)
            + "\" text-anchor=\"end\" fill=\"#444\">" + fixed(t, tick < 1 ? 1 : 0) + "</text>\n";
    }
    for (const sweep_row& row : r.rows) {
        const std::string x = svg_num(x_of(row.value));
        svg += "<line x1=\"" + x + "\" y1=\"" + std::to_string(top) + "\" x2=\"" + x + "\" y2=\""
            + std::to_string(bottom) + "\" stroke=\"#eee\"/>\n";
        svg += "<text x=\"" + x + "\" y=\"" + std::to_string(bottom + 16) + "\" text-anchor=\"middle\" fill=\"#444\">"
            + xml_escape(sizes ? size_words(row.value) : std::to_string(row.value)) + "</text>\n";
        // There is room for the mark's first words only: "refused: ..." is shown as "refused". The
        // full text is in the table and the list.
        if (!row.mark.empty())
            svg += "<text x=\"" + x + "\" y=\"" + std::to_string(bottom - 6)
                + "\" text-anchor=\"middle\" fill=\"#c0392b\">&#215; " + xml_escape(row.mark.substr(0, row.mark.find(':')))
                + "</text>\n";
    }
    svg += "<text x=\"" + std::to_string(left + plot_w / 2) + "\" y=\"" + std::to_string(bottom + 34)
        + "\" text-anchor=\"middle\" fill=\"#444\">" + parameter_info(r.what).axis + "</text>\n";
    // The line where the curve flattens: not at the first size (it is flat
    // throughout), nor at the last when that is the best (still rising).
    std::vector<std::size_t> read;
    // The same rows read_sizes calls usable. flattens_at is set only when there is one, so front()
    // and back() below are not called on an empty list.
    for (std::size_t i = 0; i < r.rows.size(); ++i)
        if (r.rows[i].level && r.rows[i].mark.empty())
            read.push_back(i);
    if (r.flattens_at && *r.flattens_at != read.front() && !(*r.flattens_at == read.back() && r.best == read.back())) {
        const std::string x = svg_num(x_of(r.rows[*r.flattens_at].value));
        svg += "<line x1=\"" + x + "\" y1=\"" + std::to_string(top) + "\" x2=\"" + x + "\" y2=\""
            + std::to_string(bottom) + "\" stroke=\"#7f8c8d\" stroke-dasharray=\"5,4\"/>\n";
        // Beside the line, on the side with room.
        const double at = x_of(r.rows[*r.flattens_at].value);
        // Left of the middle the label goes to the right of the line, otherwise to the left, so
        // that it stays inside the plot.
        const bool room_right = at < left + plot_w / 2.0;
        svg += "<text x=\"" + svg_num(room_right ? at + 6 : at - 6) + "\" y=\"" + std::to_string(bottom - 8)
            + "\" text-anchor=\"" + (room_right ? "start" : "end") + "\" font-size=\"11\" fill=\"#555\">"
            + xml_escape("within the noise of the best from " + size_words(r.rows[*r.flattens_at].value) + " on")
            + "</text>\n";
    }
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const series& s = lines[k];
        // The band's outline goes out along the upper edge and back along the lower: points are
        // appended to upper but put in front of lower, so three points give 1 2 3 3 2 1, a closed
        // shape that does not cross itself.
        std::string upper;
        std::string lower;
        std::string medians;
        for (const sweep_row& row : r.rows) {
            const auto& v = row.*(s.of);
            if (!v || !row.mark.empty())
                continue;
            const std::string x = svg_num(x_of(row.value));
            upper += x + "," + svg_num(y_of(v->ci ? v->ci->high : v->max)) + " ";
            lower = x + "," + svg_num(y_of(v->ci ? v->ci->low : v->min)) + " " + lower;
            medians += x + "," + svg_num(y_of(v->median)) + " ";
        }
        // A line without a readable point is left out, legend entry included.
        if (medians.empty())
            continue;
        svg += "<polygon points=\"" + upper + lower + "\" fill=\"" + s.colour + "\" fill-opacity=\"0.2\" stroke=\"none\"/>\n";
        svg += "<polyline points=\"" + medians + "\" fill=\"none\" stroke=\"" + s.colour + "\" stroke-width=\"2\"/>\n";
        for (const sweep_row& row : r.rows) {
            const auto& v = row.*(s.of);
            if (!v || !row.mark.empty())
                continue;
            const std::string x = svg_num(x_of(row.value));
            svg += "<circle cx=\"" + x + "\" cy=\"" + svg_num(y_of(v->median)) + "\" r=\"4\" fill=\"" + s.colour + "\"/>\n";
            // The first line's labels above its band, the second's below.
            const double label_y = k == 0 ? y_of(v->ci ? v->ci->high : v->max) - 6 : y_of(v->ci ? v->ci->low : v->min) + 14;
            svg += "<text x=\"" + x + "\" y=\"" + svg_num(label_y)
                + "\" text-anchor=\"middle\" font-size=\"11\" fill=\"#222\">" + fixed(v->median, row.*(s.digits))
                + "</text>\n";
        }
        if (lines.size() > 1)
            // Top left: the total rises from there, and each pair stays low.
            svg += "<rect x=\"" + std::to_string(left + 12) + "\" y=\"" + std::to_string(top + 6 + 18 * static_cast<int>(k))
                + "\" width=\"12\" height=\"12\" fill=\"" + s.colour + "\"/><text x=\"" + std::to_string(left + 30)
                + "\" y=\"" + std::to_string(top + 17 + 18 * static_cast<int>(k)) + "\">" + s.name + "</text>\n";
    }
    // The caption: the machine, and where the sides ran (the most pairs, where
    // they found processors of their own or not).
    std::string where = run_line(record);
    // For pairs the caption should say where the largest number of them ran. The note that begins
    // with that contender's label takes the place of the general placement, provided the run line
    // starts with it; the rest of the line is kept.
    if (!sizes && !r.rows.empty() && r.rows.back().contender < record.contenders.size()) {
        const std::string label = record.contenders[r.rows.back().contender].label + ": ";
        for (const std::string& note : record.notes)
            if (note.rfind(label, 0) == 0 && where.rfind(record.placement, 0) == 0)
                where = note + where.substr(record.placement.size());
    }
    svg += "<text x=\"12\" y=\"" + std::to_string(bottom + 60) + "\" font-size=\"11\" fill=\"#333\">" + xml_escape(machine_line(record))
        + "</text>\n";
    svg += "<text x=\"12\" y=\"" + std::to_string(bottom + 76) + "\" font-size=\"11\" fill=\"#333\">" + xml_escape(where) + "</text>\n";
    return svg + "</g>\n";
}

nlohmann::ordered_json sweeps_json(const std::vector<sweep_reading>& readings)
{
    using json = nlohmann::ordered_json;
    // A missing summary becomes null instead of dropping its key, so the points of one sweep share
    // the same keys. Within a summary the interval's bounds are null when there were too few
    // rounds.
    const auto of = [](const std::optional<summary>& s) {
        if (!s)
            return json(nullptr);
        return json{{"median", s->median}, {"min", s->min}, {"max", s->max},
            {"ci_low", s->ci ? json(s->ci->low) : json(nullptr)}, {"ci_high", s->ci ? json(s->ci->high) : json(nullptr)}};
    };
    json all = json::array();
    for (const sweep_reading& r : readings) {
        json points = json::array();
        for (const sweep_row& row : r.rows) {
            // The library makes an object of a brace list whose items are all pairs led by a
            // string; an item of another shape would turn the whole into an array.
            json point{{"contender", row.contender}, {"value", row.value}, {"mark", row.mark}};
            point[r.what == sweep_parameter::pipe_size ? "throughput" : "total_throughput"] = of(row.level);
            if (r.what == sweep_parameter::pairs)
                point["each_throughput"] = of(row.each);
            point[r.what == sweep_parameter::pipe_size ? "against_best" : "each_against_one_pair"] = of(row.against);
            points.push_back(std::move(point));
        }
        // best and flattens_at are row indexes inside the program but are written as the value
        // itself, bytes for a size, so a reader need not count points.
        const auto value_at = [&](const std::optional<std::size_t>& i) { return i ? json(r.rows[*i].value) : json(nullptr); };
        json one{{"parameter", parameter_info(r.what).name}, {"points", points}};
        // Sizes are set against the best at a confidence that depends on their number, so it is
        // written along; pairs are set against a baseline, which is named instead.
        if (r.what == sweep_parameter::pipe_size) {
            one["confidence"] = r.confidence;
            one["best"] = value_at(r.best);
            one["flattens_at"] = value_at(r.flattens_at);
        } else {
            one["baseline"] = r.baseline;
        }
        one["reading"] = r.lines;
        all.push_back(std::move(one));
    }
    return all;
}

// Goes by the figure's contender alone, so all figures of one contender lead to the same point.
const sweep_point* point_of_figure(const run_record& record, const figure& f)
{
    return record.point_of(f.contender);
}
