/*
 * Builds up a run's record round by round, finds things in it again, and words its states for
 * people and for JSON. Figures and comparisons grow one value at a time: the first value for a key
 * makes the entry with its names, later ones are appended to it. Contenders must therefore be in
 * the record before anything is added about them. Lookups are linear scans that return the first
 * match.
 */
#include "model/record.h"

std::string figure_name(const contender_info& c, quantity q, role who)
{
    const std::string what = info(q).name;
    if (who == role::whole)
        return c.label + ": " + what;
    const std::string& own = who == role::writer ? c.writer_name : c.reader_name;
    // A side with a name of its own drops the contender's label: "pipefill: CPU per GB". Without
    // one, the label and the side name it: "dd pair: writer CPU per GB".
    if (!own.empty())
        return own + ": " + what;
    return c.label + (who == role::writer ? ": writer " : ": reader ") + what;
}

void run_record::add(std::size_t contender, quantity q, role who, double value)
{
    for (figure& f : figures) {
        if (f.contender == contender && f.what == q && f.who == who) {
            f.values.push_back(value);
            return;
        }
    }
    // The name and unit are fixed here, at the first value; a label changed later does not reach
    // them. at() throws if the index names no contender.
    figures.push_back({contender, q, who, figure_name(contenders.at(contender), q, who), info(q).unit, {value}});
}

void run_record::add_ratio(std::size_t subject, std::size_t baseline, quantity basis, double value)
{
    for (comparison_series& c : comparisons) {
        if (c.subject == subject && c.baseline == baseline && c.basis == basis) {
            c.values.push_back(value);
            return;
        }
    }
    // The two names come from different fields: the subject goes by its label, the baseline by its
    // baseline_name.
    comparisons.push_back(
        {subject, baseline, basis, contenders.at(subject).label, contenders.at(baseline).baseline_name, {value}});
}

void run_record::fail(std::size_t contender, const std::string& when, const std::string& why, bool timed_out)
{
    failures.push_back({contender, contenders.at(contender).label + ": " + when + ": " + why, timed_out});
}

const figure* run_record::find(const std::string& name) const
{
    for (const figure& f : figures)
        if (f.name == name)
            return &f;
    return nullptr;
}

// The pointer goes into figures, so an add that makes a new figure may leave it dangling; don't
// keep it across one.
const figure* run_record::find(std::size_t contender, quantity q, role who) const
{
    for (const figure& f : figures)
        if (f.contender == contender && f.what == q && f.who == who)
            return &f;
    return nullptr;
}

bool run_record::failed(std::size_t contender) const
{
    for (const contender_failure& f : failures)
        if (f.contender == contender)
            return true;
    return false;
}

// A contender with no check counts as exact; one check with another outcome is enough to make it
// false, timeouts included.
bool run_record::exact(std::size_t contender) const
{
    for (const carrier_check& c : checks)
        if (c.contender == contender && !c.exact())
            return false;
    return true;
}

const sweep_point* run_record::point_of(std::size_t contender) const
{
    for (const sweep_point& p : sweep_points)
        if (p.contender == contender)
            return &p;
    return nullptr;
}

std::vector<std::string> failure_lines(const run_record& record)
{
    std::vector<std::string> lines;
    for (const contender_failure& f : record.failures)
        lines.push_back(f.message);
    // A check that timed out or could not run is worded "check:", apart from a stream found to
    // differ. Exact checks give no line, since an empty list means success.
    for (const carrier_check& c : record.checks) {
        if (c.outcome == check_outcome::not_exact)
            lines.push_back(c.carrier + ": not exact: " + c.verdict);
        else if (c.outcome != check_outcome::exact)
            lines.push_back(c.carrier + ": check: " + c.verdict);
    }
    if (record.rounds == 0)
        lines.push_back("no round was counted (" + record.ended_by + ")");
    return lines;
}

const char* check_outcome_word(check_outcome o)
{
    switch (o) {
    case check_outcome::exact: return "ok, exact";
    case check_outcome::not_exact: return "not exact";
    case check_outcome::timed_out: return "timeout";
    case check_outcome::failed: return "failed";
    }
    // Reached only by a value outside the enumerators. The other word functions end in a fallback
    // in the same way.
    return "failed";
}

const char* record_kind_word(record_kind k)
{
    switch (k) {
    case record_kind::run: return "run";
    case record_kind::sweep: return "sweep";
    case record_kind::matrix: return "matrix";
    case record_kind::compare: return "compare";
    }
    return "run";
}

const char* cell_state_word(cell_state s)
{
    switch (s) {
    case cell_state::ok: return "ok";
    case cell_state::failed: return "failed";
    case cell_state::timeout: return "timeout";
    case cell_state::unreachable: return "unreachable";
    case cell_state::not_installed: return "not installed";
    case cell_state::bad_answer: return "bad answer";
    case cell_state::not_exact: return "not exact";
    case cell_state::not_measured: return "not measured";
    }
    return "failed";
}

const char* host_state_word(host_state s)
{
    switch (s) {
    case host_state::ok: return "ok";
    case host_state::unreachable: return "unreachable";
    case host_state::not_installed: return "not installed";
    case host_state::bad_answer: return "bad answer";
    }
    return "unreachable";
}

std::string cell_label(const std::string& from, const std::string& to)
{
    return from + " -> " + to;
}

bool measured_alike(const run_record& a, const run_record& b)
{
    // rounds is compared as well as the figures, so two records without figures but with different
    // counts are already told apart here.
    if (a.figures.size() != b.figures.size() || a.rounds != b.rounds)
        return false;
    bool measured = false;
    for (std::size_t i = 0; i < a.figures.size(); ++i) {
        // Figures are compared place by place, so the same ones in another order do not match.
        // Values must be equal exactly, with no tolerance: a repeated run differs by its timings,
        // a copy does not.
        if (a.figures[i].name != b.figures[i].name || a.figures[i].values != b.figures[i].values)
            return false;
        measured = measured || !a.figures[i].values.empty();
    }
    // One figure with values is enough to settle it without the date. With none, two runs that
    // failed at once would look the same, so the date decides.
    return measured || a.date == b.date;
}
