/*
 * Carries a sweep from the command line to its reading: text such as "pairs=1..8" becomes a list
 * of values, each value a contender and a point in the plan, and the recorded points one reading
 * for each parameter. The table kParameters holds what differs between parameters, and the shared
 * code calls the parser, adder and reader of the row it needs. A request is parsed whole, its
 * ranges spread out and its order checked, before its points go into a plan. Parsing fails with an
 * empty optional and error filled in; adding fails with a problem.
 */
#include "measure/sweeps.h"

#include "measure/carriers.h"
#include "model/outside_text.h"
#include "model/units.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

namespace {

// A whole number.
std::optional<long long> parse_count(const std::string& text, const sweep_parameter_info& p, std::string& error)
{
    std::string why;
    const auto n = parse_whole(text, p.least, p.most, why);
    if (!n)
        error = why;
    return n;
}

// Bytes, or with k (KiB) or m (MiB) after them.
std::optional<long long> parse_size(const std::string& text, const sweep_parameter_info& p, std::string& error)
{
    std::string why;
    // The suffix is cut from a copy, so that the messages can quote text as written: "64k" leaves
    // "64" with a unit of 1024, which gives 65536.
    std::string digits = text;
    long long unit = 1;
    if (!digits.empty() && (digits.back() == 'k' || digits.back() == 'K'))
        unit = 1024;
    else if (!digits.empty() && (digits.back() == 'm' || digits.back() == 'M'))
        unit = 1024 * 1024;
    if (unit > 1)
        digits.pop_back();
    const auto n = parse_whole(digits, 0, LLONG_MAX, why);
    if (!n) {
        error = "not a size (bytes, or with k or m): " + text;
        return std::nullopt;
    }
    // Divides the limit instead of multiplying the value, so that a huge number cannot overflow
    // before it is refused. With a limit of INT_MAX and m, the quotient is 2047: 2047m passes and
    // 2048m does not.
    if (*n > p.most / unit) {
        error = "beyond what a pipe's size can be set to (" + std::to_string(p.most) + " bytes, an int): " + text;
        return std::nullopt;
    }
    // Parsing starts at 0 and not at least, so that a zero such as "0k" gets this message.
    if (*n * unit < p.least) {
        error = "not a size of at least one byte: " + text;
        return std::nullopt;
    }
    return *n * unit;
}

std::vector<std::string> split(const std::string& text, char at)
{
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t found; (found = text.find(at, from)) != std::string::npos; from = found + 1)
        parts.push_back(text.substr(from, found - from));
    // The rest after the last separator is kept even when empty, so "4k," gives "4k" and "", and
    // an empty text gives one empty part. parse_sweep relies on this to report empty values.
    parts.push_back(text.substr(from));
    return parts;
}

std::string pair_words(long long value)
{
    return std::to_string(value) + (value == 1 ? " pair" : " pairs");
}

// A pipe of each size; a size the kernel gives as one already asked is a
// problem, as the two points would be one.
std::optional<problem> add_sized_pipes(plan& p, const sweep_request& s, const point_setting& setting)
{
    const long page = sysconf(_SC_PAGESIZE);
    const std::string name = parameter_info(s.what).axis.name;
    // Gets one entry for each value of s.values, in the same order, so a position found here is
    // also the position of the size as asked.
    std::vector<long long> given;
    for (const long long v : s.values) {
        // The request's own order check saw sizes as asked; this one compares them as granted.
        // With pages of 4096 bytes, 5000 and 8192 differ there but are both 8192 here, which ends
        // in a problem. Points added before the clash stay in p.
        const long long value = granted_pipe_size(v, page);
        if (const auto same = std::find(given.begin(), given.end(), value); same != given.end())
            return problem{problem::kind::usage, "--sweep " + name + ": "
                    + size_words(s.values[static_cast<std::size_t>(same - given.begin())]) + " and " + size_words(v)
                    + " are both a pipe of " + size_words(value) + " here"};
        if (value != v)
            p.notes.push_back(name + " " + size_words(v) + ": the kernel gives a pipe a power of two bytes,"
                " at least a page: it runs as " + size_words(value));
        // Named by the granted size, so that the label tells what is run and not what was asked.
        const std::string label = unique_label(p, "pipe of " + size_words(value));
        const helpers& programs = setting.programs;
        const placing& where = setting.where;
        p.contenders.push_back({.id = {.label = label, .baseline_name = "the " + label},
            .through = sized_pipe_carrier(static_cast<long>(value), label),
            .writers = {{{programs.pipefill}, where.writer_cpu}}, .readers = {{{programs.pipedrain}, where.reader_cpu}},
            .checkers = {{{programs.blockcheck}, where.reader_cpu}}, .figures = {{quantity::drain_time}, {quantity::throughput}}});
        given.push_back(value);
        // Must follow the push to contenders, as the point refers to its contender by index, here
        // the last one. The value is the granted size, which the reading then sees.
        p.sweep_points.push_back({p.contenders.size() - 1, s.what, value});
        p.kind = record_kind::sweep;
    }
    return std::nullopt;
}

// That many pairs at once, placed as --pairs places them.
std::optional<problem> add_pairs(plan& p, const sweep_request& s, const point_setting& setting)
{
    const carrier pipe = make_carrier(pipe_carrier(), setting.places);
    for (const long long v : s.values) {
        std::string note;
        // The cast to int fits the values parse_sweep lets in, as the table's limit for pairs is
        // 256. The note is filled in by this call and so is stored after it.
        p.contenders.push_back(pairs_at_once(
            static_cast<int>(v), unique_label(p, pair_words(v)), setting.programs, pipe, setting.where, note));
        p.notes.push_back(note);
        p.sweep_points.push_back({p.contenders.size() - 1, s.what, v});
        p.kind = record_kind::sweep;
    }
    return std::nullopt;
}

// Fills the pairs_at slot for a parameter whose points run a single pair whatever their value;
// most_pairs calls it for each value.
int one_pair(long long)
{
    return 1;
}

int that_many(long long value)
{
    return static_cast<int>(value);
}

// One row for each parameter: its axis, the least and most value, then the functions that parse a
// value, add the points, read the record and tell how many pairs a value runs, then the texts.
// Names in messages and readings follow the order of the rows, and the first row is also what
// parameter_info falls back on.
constexpr sweep_parameter_info kParameters[] = {
    // F_SETPIPE_SZ takes an int.
    {{sweep_parameter::pipe_size, sweep_parameter_key(sweep_parameter::pipe_size), "pipe size", true, size_words, quantity::throughput,
         "the pair through a pipe of each size"},
        1, INT_MAX,
        parse_size, add_sized_pipes, read_sizes, one_pair,
        R"(given in bytes, or with
.B k
(KiB) or
.B m
(MiB) (an int, as
.B F_SETPIPE_SZ
takes it); a size is given as the power of two bytes, at least a page, that the
kernel would make of it, and said to be where that differs)",
        R"(Its table, one row a point, and what the curve says:
each size's throughput (median, 95% interval, minimum, maximum) and its
per-round ratio to the top size's, and the smallest size from which no size is
slower than the top
.RB ( "from 256 KiB on, no difference at this noise" ),
or that it is still rising at the largest size, or falls after its peak.
The top is the size of the highest median, called the best only when every
other size is below it with its whole interval, else the highest, with the
sizes not told apart from it named.
A size is slower than the top when the interval of that ratio lies wholly below
1.
The top size is itself picked from the noise, so every pair of sizes shares
the 5%: with
.I k
sizes each interval is at 1\-0.05/(\fIk\fR(\fIk\fR\-1)/2) (99.5% for 5
sizes), which needs more rounds (9 for 5 sizes; the reading says how many when
there are too few).
Simulated on flat curves at 5% noise a round, a size was called slower in 1\-1.5%
of runs; at 95% for each interval, in 11\-23%.)",
        "pipe-size=4k,64k,1m (or 4k..1m, doubling)"},
    {{sweep_parameter::pairs, sweep_parameter_key(sweep_parameter::pairs), "pairs at once", false, pair_words, quantity::total_throughput,
         "pairs at once, each through a pipe of its own"},
        1, 256,
        parse_count, add_pairs, read_pairs, that_many, nullptr,
        R"(Its table, one row a point, and what the curve says:
for each number of pairs the total throughput and the throughput of each pair,
and each pair's throughput against one pair's (the point of 1 pair, else the
pair through a pipe), round by round, with its 95% interval.
The pairs are placed as
.B \-\-pairs
places them, and the notes say where.)",
        "pairs=1,2,4 (or 1..4, doubling; 1..4:1 steps by 1)"},
};

std::string parameter_names()
{
    std::string names;
    for (const sweep_parameter_info& p : kParameters)
        names += (names.empty() ? "" : ", ") + std::string(p.axis.name);
    return names;
}

} // namespace

std::span<const sweep_parameter_info> sweep_parameters()
{
    return kParameters;
}

// Hands out a reference into the static table, so it stays valid for the whole run. A parameter
// without a row gets the first row, not an error.
const sweep_parameter_info& parameter_info(sweep_parameter p)
{
    for (const sweep_parameter_info& i : kParameters)
        if (i.axis.what == p)
            return i;
    return kParameters[0];
}

std::optional<sweep_parameter> parameter_named(std::string_view name)
{
    for (const sweep_parameter_info& i : kParameters)
        if (name == i.axis.name)
            return i.axis.what;
    return std::nullopt;
}

namespace {

// The values a sweep asks for, and each as written, for the messages.
struct swept_values {
    // A reference to the request's own list: what is added here is already in the request, which
    // must therefore outlive this object.
    std::vector<long long>& values;
    std::vector<std::string> said;

    // The one way both lists grow, which keeps said[i] the wording of values[i]; order_error
    // relies on that.
    void add(long long value, std::string as_written)
    {
        values.push_back(value);
        said.push_back(std::move(as_written));
    }
};

// A..B:S steps by S, and must land on B.
bool add_steps(const std::string& item, std::size_t colon, long long from, long long to, const std::string& last,
    const sweep_parameter_info& p, swept_values& out, std::string& error)
{
    // Read by the parameter's own parser, so a step of sizes may carry k or m. As the least value
    // is 1 for both parameters, a step of 0 is refused, and the loop below moves forward.
    const auto step = p.parse_value(item.substr(colon + 1), p, error);
    if (!step)
        return false;
    long long at = from;
    for (; at <= to; at += *step)
        out.add(at, p.axis.sizes ? size_words(at) : std::to_string(at));
    // The loop leaves at one step past the last value added. For 1..8:3 it adds 1, 4 and 7 and
    // stops at 10; 10 - 3 is 7, not 8, so the range is refused, while 1..7:3 is taken. Values
    // added before a refusal stay in out, but parse_sweep then returns no request.
    if (at - *step != to) {
        error = "a range steps by " + item.substr(colon + 1) + " from its first value, and does not reach " + last + ": "
            + item;
        return false;
    }
    return true;
}

// A..B doubles, as the sizes of pipes, and pairs, grow so, and must land on B.
bool add_doublings(const std::string& item, std::size_t dots, long long from, long long to, const std::string& last,
    const sweep_parameter_info& p, swept_values& out, std::string& error)
{
    long long v = from;
    for (; v < to; v *= 2)
        out.add(v, p.axis.sizes ? size_words(v) : std::to_string(v));
    // From 1..8 the loop adds 1, 2 and 4 and stops on 8, which matches; from 1..6 it also stops on
    // 8, which does not. With equal ends it adds nothing, and the value goes in once, below.
    if (v != to) {
        error = "a range doubles from its first value (A..B:S steps by S), and " + last + " is not "
            + item.substr(0, dots) + " doubled: " + item;
        return false;
    }
    // Added outside the loop so that the last value keeps the user's own wording in messages.
    out.add(v, last);
    return true;
}

// One item of the list: a value, A..B or A..B:S.
bool add_item(const std::string& item, const sweep_parameter_info& p, swept_values& out, std::string& error)
{
    const std::size_t dots = item.find("..");
    if (dots == std::string::npos) {
        const auto v = p.parse_value(item, p, error);
        if (!v)
            return false;
        out.add(*v, item);
        return true;
    }
    const std::size_t colon = item.find(':', dots);
    // For "1..4:1" dots is 1 and colon is 4, so this takes one character from position 3, "4".
    // Without a colon it takes all that follows the dots.
    const std::string last = item.substr(dots + 2, colon == std::string::npos ? std::string::npos : colon - dots - 2);
    const auto from = p.parse_value(item.substr(0, dots), p, error);
    // Parsed only when the first value was good, so that error keeps the first failure; the test
    // of to then covers both.
    const auto to = from ? p.parse_value(last, p, error) : std::nullopt;
    if (!to)
        return false;
    // Both helpers count upwards from the first value, so they need it to be no greater than the
    // last.
    if (*from > *to) {
        error = "a reversed range: " + item;
        return false;
    }
    return colon != std::string::npos ? add_steps(item, colon, *from, *to, last, p, out, error)
                                      : add_doublings(item, dots, *from, *to, last, p, out, error);
}

// A value twice, or out of increasing order, as written: "" when neither.
std::string order_error(const swept_values& out)
{
    // Runs over the values of all items together, so it also catches ranges that overlap, such as
    // 1..4,4. A repeat is looked for before the order is: "4k,8k,4096" is told as "repeated: 4096
    // (as 4k)" and not as out of order.
    for (std::size_t i = 1; i < out.values.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j)
            if (out.values[j] == out.values[i])
                return "repeated: " + out.said[i] + (out.said[i] == out.said[j] ? "" : " (as " + out.said[j] + ")");
        if (out.values[i] < out.values[i - 1])
            return "not in increasing order: " + out.said[i] + " after " + out.said[i - 1];
    }
    return "";
}

} // namespace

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
    sweep_request request{*what, {}};
    // Tied to request.values, so the items parsed below fill the request directly.
    swept_values out{request.values, {}};
    for (const std::string& item : split(list, ',')) {
        if (item.empty()) {
            error = "an empty value in " + list;
            return std::nullopt;
        }
        if (!add_item(item, p, out, error))
            return std::nullopt;
    }
    if (std::string wrong = order_error(out); !wrong.empty()) {
        error = std::move(wrong);
        return std::nullopt;
    }
    return request;
}

long long granted_pipe_size(long long bytes, long long page)
{
    // Starts at one page, or at 4096 when the page size is not positive, as when sysconf fails,
    // and doubles until the bytes fit. With 4096: 1 gives 4096, 5000 gives 8192, and 65536 stays
    // as it is.
    long long size = page > 0 ? page : 4096;
    while (size < bytes)
        size *= 2;
    return size;
}

std::optional<problem> add_sweeps(plan& p, const std::vector<sweep_request>& sweeps, const point_setting& setting)
{
    // Stops at the first problem; the points of the sweeps before it are by then in p.
    for (const sweep_request& s : sweeps)
        if (auto trouble = parameter_info(s.what).add_points(p, s, setting))
            return trouble;
    return std::nullopt;
}

int most_pairs(int pairs, const std::vector<sweep_request>& sweeps)
{
    // The largest number at any one point, not a sum. With pairs at 2 and a sweep of pairs=1,4 the
    // result is 4; without sweeps it is pairs itself.
    int most = pairs;
    for (const sweep_request& s : sweeps)
        for (const long long v : s.values)
            most = std::max(most, parameter_info(s.what).pairs_at(v));
    return most;
}

std::vector<sweep_reading> read_sweeps(const run_record& record)
{
    std::vector<sweep_reading> readings;
    // Goes by the table and not by the points, so readings come in row order, one for each
    // parameter however many points it has. A parameter without points is passed over, and a
    // record without any gives an empty list.
    for (const sweep_parameter_info& p : kParameters) {
        if (std::none_of(record.sweep_points.begin(), record.sweep_points.end(),
                [&](const sweep_point& s) { return s.what == p.axis.what; }))
            continue;
        readings.push_back(p.read(record, p.axis));
    }
    return readings;
}
