#include "analysis/history.h"

#include "analysis/run_analysis.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <set>

namespace {

std::string one_line(const std::vector<std::string>& words)
{
    std::string line;
    for (const std::string& w : words) {
        const bool plain = !w.empty() && w.find_first_of(" \t'\"\\$`*?[]{}()<>|;&#~") == std::string::npos;
        line += (line.empty() ? "" : " ") + (plain ? w : "'" + w + "'");
    }
    return line;
}

// The command line as a change of the run sees it: not the program's path,
// and not the files the outputs went to (a nightly run writes a name a night).
std::vector<std::string> run_words(const run_record& r, const std::vector<std::string>& output_options)
{
    std::vector<std::string> words;
    for (std::size_t i = 1; i < r.command_line.size(); ++i) {
        const std::string& w = r.command_line[i];
        const std::string name = w.substr(0, w.find('='));
        if (std::find(output_options.begin(), output_options.end(), name) != output_options.end()) {
            words.insert(words.end(), {name, "FILE"});
            if (w.find('=') == std::string::npos)
                ++i;
            continue;
        }
        words.push_back(w);
    }
    return words;
}

// The words of b that differ from a, from the first that differs to the last.
std::string changed_words(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    std::size_t front = 0;
    while (front < a.size() && front < b.size() && a[front] == b[front])
        ++front;
    std::size_t back = 0;
    while (back < a.size() - front && back < b.size() - front && a[a.size() - 1 - back] == b[b.size() - 1 - back])
        ++back;
    const auto part = [&](const std::vector<std::string>& v) {
        return one_line(std::vector<std::string>(
            v.begin() + static_cast<std::ptrdiff_t>(front), v.end() - static_cast<std::ptrdiff_t>(back)));
    };
    const std::string was = part(a), now = part(b);
    if (was.empty())
        return "command line: added " + now;
    if (now.empty())
        return "command line: dropped " + was;
    return "command line: " + was + " -> " + now;
}

std::string autogroup_word(int a)
{
    return a == 1 ? "on" : a == 0 ? "off" : "unknown";
}

// What differs between two runs of one series that may move its level.
std::vector<std::string> events_between(
    const run_record& a, const run_record& b, const std::vector<std::string>& output_options)
{
    std::vector<std::string> said;
    if (a.machine.kernel != b.machine.kernel)
        said.push_back("kernel " + a.machine.kernel + " -> " + b.machine.kernel);
    if (a.version != b.version)
        said.push_back("pipebench " + a.version + " -> " + b.version);
    if (a.machine.pipe_max_size != b.machine.pipe_max_size)
        said.push_back("pipe-max-size " + std::to_string(a.machine.pipe_max_size) + " -> "
            + std::to_string(b.machine.pipe_max_size));
    if (a.machine.autogroup != b.machine.autogroup)
        said.push_back("autogroup " + autogroup_word(a.machine.autogroup) + " -> " + autogroup_word(b.machine.autogroup));
    const std::vector<std::string> wa = run_words(a, output_options), wb = run_words(b, output_options);
    if (wa != wb)
        said.push_back(changed_words(wa, wb));
    if (a.placement != b.placement)
        said.push_back("placement " + a.placement + " -> " + b.placement);
    return said;
}

// A cell's machines: its sender's and its receiver's.
std::string cell_machines(const run_record& r, std::size_t contender)
{
    for (const matrix_cell& c : r.cells) {
        if (c.contender != contender && c.link_ceiling != contender)
            continue;
        if (c.from >= r.hosts.size() || c.to >= r.hosts.size())
            break;
        const auto of = [](const host_info& h) {
            return h.name + " (" + h.machine.processor + ", " + std::to_string(h.machine.processors) + " processors)";
        };
        return of(r.hosts[c.from]) + " -> " + of(r.hosts[c.to]);
    }
    return "";
}

// About how long a run took: each round of each contender in turn, by its wall time.
double seconds_of(const run_record& r)
{
    double s = 0;
    for (const figure& f : r.figures)
        if (f.what == quantity::wall_time && f.who == role::whole)
            for (const double v : f.values)
                s += v;
    return s;
}

} // namespace

std::string ratio_series_name(const comparison_series& c)
{
    return c.subject_name + " against " + c.baseline_name + ": time ratio";
}

std::optional<long long> epoch_of(const std::string& date)
{
    std::tm t{};
    const char* end = strptime(date.c_str(), "%Y-%m-%dT%H:%M:%S", &t);
    if (!end)
        return std::nullopt;
    while (*end == '.' || (*end >= '0' && *end <= '9'))
        ++end;
    if (std::string(end) != "Z")
        return std::nullopt;
    return static_cast<long long>(timegm(&t));
}

// A machine by its name where the record has one (identical machines sharing a
// store are told apart by it), and by its processor and their count.
std::string machine_of(const run_record& record)
{
    const std::string kind = record.machine.processor + ", " + std::to_string(record.machine.processors) + " processors";
    return record.machine.name.empty() ? kind : record.machine.name + " (" + kind + ")";
}



namespace {

// The runs by date, then name; a run given twice (a link, a copy under another
// name) counts once: twice, it would be a level twice as sure.
void keep_each_run_once(history_report& report, std::vector<saved_run>& runs)
{
    std::stable_sort(runs.begin(), runs.end(), [](const saved_run& a, const saved_run& b) {
        return a.record.date != b.record.date ? a.record.date < b.record.date : a.file < b.file;
    });
    for (saved_run& run : runs) {
        const auto first = std::find_if(report.runs.begin(), report.runs.end(),
            [&](const saved_run& r) { return measured_alike(r.record, run.record); });
        if (first != report.runs.end()) {
            report.cautions.push_back(run.file + " is the run of " + first->file + " again: counted once");
            continue;
        }
        report.runs.push_back(std::move(run));
    }
}

// A date that cannot be read or is yet to come, and two runs on one machine at once.
void caution_dates(history_report& report, const std::string& now)
{
    const std::optional<long long> now_s = epoch_of(now);
    std::map<std::string, std::size_t> last_of_machine;
    for (std::size_t i = 0; i < report.runs.size(); ++i) {
        const run_record& r = report.runs[i].record;
        const std::optional<long long> at = epoch_of(r.date);
        if (!at)
            report.cautions.push_back(report.runs[i].file + ": its date " + (r.date.empty() ? "is missing: placed first"
                : r.date + " is not one: placed by its text among the dates"));
        else if (now_s && *at > *now_s)
            report.cautions.push_back(report.runs[i].file + ": dated " + r.date + ", after now (" + now + ")");
        const std::string machine = machine_of(r);
        if (const auto before = last_of_machine.find(machine); before != last_of_machine.end() && at) {
            const run_record& b = report.runs[before->second].record;
            // Dates are to the second: a run began somewhere in its second, so
            // the one before is at once with it only where it ran past that
            // whole second; one that ended within it only touched it.
            if (const std::optional<long long> b_at = epoch_of(b.date);
                b_at && static_cast<double>(*b_at) + seconds_of(b) > static_cast<double>(*at + 1))
                report.cautions.push_back(report.runs[before->second].file + " and " + report.runs[i].file
                    + " ran on one machine at once: each may have slowed the other");
        }
        last_of_machine[machine] = i;
    }
}

// The machine a contender's values are of: a matrix cell's two, else the run's.
std::string machine_of_contender(const run_record& r, std::size_t contender)
{
    const std::string cell = r.hosts.empty() ? "" : cell_machines(r, contender);
    return cell.empty() ? machine_of(r) : cell;
}

// A contender run only beside those held to a baseline (the pair beside
// filters under --baseline): its ratio to the baseline is nobody's question.
bool only_beside(const run_record& r, const comparison_series& c)
{
    return c.subject < r.contenders.size() && r.contenders[c.subject].beside;
}

// A series a figure and machine, and a series a comparison and machine, in the
// order first seen. A run's level of a figure is its median with the median's
// interval; of a comparison, the median ratio with the interval the run itself
// gave it (a confidence sequence where --rounds auto chose when to stop).
void gather_series(history_report& report)
{
    std::map<std::pair<std::string, std::string>, std::size_t> index;
    const auto series_for = [&](const history_series& kind) -> history_series& {
        const auto [at, added] = index.try_emplace({kind.figure, kind.machine}, report.series.size());
        if (added)
            report.series.push_back(kind);
        return report.series[at->second];
    };
    for (std::size_t i = 0; i < report.runs.size(); ++i) {
        const run_record& r = report.runs[i].record;
        // Stopped by a signal: its rounds end where someone chose, no level.
        if (!r.interrupted_by.empty()) {
            report.cautions.push_back(report.runs[i].file + ": interrupted by " + r.interrupted_by + ": left out of the series");
            continue;
        }
        for (const figure& f : r.figures) {
            if (f.values.empty())
                continue;
            history_series& s = series_for({f.name, f.unit, f.what, f.who, false, machine_of_contender(r, f.contender),
                {}, {}, {}, {}, {}, {}});
            s.runs.push_back(i);
            s.medians.push_back(median(f.values));
            s.cis.push_back(median_interval(f.values));
        }
        for (const comparison_series& c : r.comparisons) {
            if (c.values.empty() || only_beside(r, c))
                continue;
            history_series& s = series_for({ratio_series_name(c), RATIO_UNIT, c.basis, role::whole, true,
                machine_of_contender(r, c.subject), {}, {}, {}, {}, {}, {}});
            s.held_to_baseline = c.baseline == r.baseline_contender;
            s.runs.push_back(i);
            s.medians.push_back(median(c.values));
            s.cis.push_back(summarize(c.values, ratio_kind_of(r)).ci);
        }
    }
}

// A change point is placed to within a run: what changed a run
// before or after it is named, and where, when nothing changed at it.
std::vector<std::string> causes_of(const history_series& s, const change_point& c)
{
    std::vector<std::string> at, near;
    for (const series_event& e : s.events)
        if (e.at == c.at)
            at.push_back(e.what);
        else if (e.at + 1 == c.at || e.at == c.at + 1)
            near.push_back(e.what + (e.at < c.at ? " (a run before)" : " (a run after)"));
    return at.empty() ? near : at;
}

// Each series' change points, what changed between its runs, and at each change what changed there.
void read_series(history_report& report, const std::vector<std::string>& output_options)
{
    for (history_series& s : report.series) {
        s.reading = find_change_points(s.medians, s.ratio ? RATIO_LEAST_STEP : 1);
        for (std::size_t k = 1; k < s.runs.size(); ++k)
            for (std::string& e :
                events_between(report.runs[s.runs[k - 1]].record, report.runs[s.runs[k]].record, output_options))
                s.events.push_back({k, std::move(e)});
        for (const change_point& c : s.reading.changes)
            s.causes.push_back(causes_of(s, c));
    }
}

// Whether the run was told its baseline (--baseline): then what it was run
// for is its contenders' times against that baseline.
bool baseline_named(const run_record& r)
{
    return std::any_of(r.command_line.begin(), r.command_line.end(),
        [](const std::string& w) { return w == "--baseline" || w.rfind("--baseline=", 0) == 0; });
}

// The answer: where the latest run was told its baseline, its first
// contender's time ratio to it; else the latest run's baseline (the pair) by
// its throughput; on the latest run's machine.
void choose_answer(history_report& report)
{
    if (report.runs.empty())
        return;
    const run_record& latest = report.runs.back().record;
    if (baseline_named(latest))
        for (const comparison_series& c : latest.comparisons) {
            if (c.baseline != latest.baseline_contender || c.values.empty() || only_beside(latest, c))
                continue;
            const std::string name = ratio_series_name(c), machine = machine_of_contender(latest, c.subject);
            for (std::size_t i = 0; i < report.series.size(); ++i)
                if (report.series[i].ratio && report.series[i].figure == name && report.series[i].machine == machine) {
                    report.answer = i;
                    return;
                }
        }
    std::string wanted;
    for (const figure& f : latest.figures)
        if (f.contender == latest.baseline_contender && f.who == role::whole
            && (f.what == quantity::throughput || f.what == quantity::total_throughput)) {
            wanted = f.name;
            break;
        }
    for (std::size_t i = 0; i < report.series.size(); ++i) {
        const history_series& s = report.series[i];
        const bool throughput = s.who == role::whole && (s.what == quantity::throughput || s.what == quantity::total_throughput);
        if (s.machine == machine_of(latest) && throughput && (wanted.empty() || s.figure == wanted)) {
            report.answer = i;
            break;
        }
    }
}

} // namespace

history_report read_history(std::vector<saved_run> runs, const std::vector<std::string>& output_options,
    const std::string& now)
{
    history_report report;
    keep_each_run_once(report, runs);
    caution_dates(report, now);
    gather_series(report);
    read_series(report, output_options);
    choose_answer(report);
    return report;
}

bool gate_judges(const history_series& s, const std::string& only)
{
    const bool kind
        = s.ratio ? s.held_to_baseline : s.who == role::whole && speed_of(s.what, s.unit) != speed::none;
    return kind && (only.empty() || s.figure.find(only) != std::string::npos);
}

namespace {

// A throughput's level inverted is a time's; a time ratio's is already one.
bool is_throughput(const history_series& s)
{
    return !s.ratio && speed_of(s.what, s.unit) == speed::rate;
}

// The latest run's time over its level's, where beyond the margin: a lone far
// run is held to its level by the detector, and the runs after the latest
// change too few for a segment, so the gate would not see the night it moved.
std::optional<double> latest_off_its_level(const history_series& s, double margin)
{
    if (s.medians.empty() || s.reading.segments.empty() || !(s.reading.segments.back().level > 0))
        return std::nullopt;
    const double ratio = s.medians.back() / s.reading.segments.back().level;
    const double time_ratio = is_throughput(s) ? 1 / ratio : ratio;
    if (time_ratio > margin)
        return time_ratio;
    return std::nullopt;
}

} // namespace

history_gate judge_history(const history_report& report, double percent, const std::string& only)
{
    history_gate g;
    const double margin = 1 + percent / 100;
    for (std::size_t i = 0; i < report.series.size(); ++i) {
        const history_series& s = report.series[i];
        if (!gate_judges(s, only))
            continue;
        history_gate_row row{i, gate_call::unjudged, false, 1, std::nullopt, std::nullopt};
        if (s.reading.too_short || s.reading.unreadable) {
            g.rows.push_back(row);
            continue;
        }
        row.latest_off = latest_off_its_level(s, margin);
        if (s.reading.changes.empty()) {
            // One level throughout: nothing slower since a change; but a
            // ratio's step under its least is not told, so a finer margin
            // cannot be passed.
            const bool finer = s.ratio && margin < RATIO_LEAST_STEP;
            row.verdict = row.latest_off || finer ? gate_call::inconclusive : gate_call::within;
            g.rows.push_back(row);
            continue;
        }
        const change_point& last = s.reading.changes.back();
        row.changed = true;
        const bool inverted = is_throughput(s);
        row.time_ratio = inverted ? 1 / last.ratio : last.ratio;
        if (last.ci)
            row.ci = inverted ? interval{1 / last.ci->high, 1 / last.ci->low} : *last.ci;
        if (row.ci)
            row.verdict = row.ci->low > margin ? gate_call::slower
                : row.ci->high < margin        ? gate_call::within
                                               : gate_call::inconclusive;
        if (row.verdict == gate_call::within && row.latest_off)
            row.verdict = gate_call::inconclusive;
        g.slower += row.verdict == gate_call::slower;
        g.rows.push_back(row);
    }
    return g;
}
