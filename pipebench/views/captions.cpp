/*
 * Words a run's record into the lines shared by the views: the machine, the run and a contender's
 * mark. It also closes a document, appending the caller's lists, then the noise, then the line on
 * intervals.
 */
#include "views/captions.h"

#include "analysis/run_analysis.h"
#include "model/units.h"

namespace {

std::string rounds_words(int n, const char* what)
{
    return std::to_string(n) + " " + what + (n == 1 ? " round" : " rounds");
}

} // namespace

std::string machine_line(const run_record& record)
{
    const machine_info& m = record.machine;
    // An autogroup that is neither 1 nor 0 adds no words at all.
    return m.processor + ", " + std::to_string(m.processors) + " processors, Linux " + m.kernel + ", pipe-max-size "
        + std::to_string(m.pipe_max_size / 1024) + " KiB"
        + (m.autogroup == 1 ? ", autogroup on" : m.autogroup == 0 ? ", autogroup off" : "") + "; pipebench "
        + record.version + "; " + record.date;
}

std::string run_line(const run_record& record)
{
    return record.placement + "; " + rounds_words(record.warmup, "warm-up") + ", "
        + rounds_words(record.rounds, "counted") + " (" + record.ended_by + ")";
}

std::string mark_of(const run_record& record, std::size_t contender)
{
    // The sentinel is tested first, so it never reaches the look-ups by contender below. A failure
    // then wins over an inexact check.
    if (contender == NO_CONTENDER)
        return "";
    if (record.failed(contender))
        return "failed";
    if (const carrier_check* c = inexact_check(record, contender))
        return check_outcome_word(c->outcome);
    return "";
}


void end_with_lists(
    document& doc, const std::vector<std::pair<std::string, std::vector<std::string>>>& lists, const analysis& a)
{
    for (const auto& [heading, list] : lists)
        if (!list.empty())
            doc.blocks.push_back({block::kind::list, heading, list, {}});
    if (!a.noise.empty()) {
        // The block carries both forms of the noise, the full list and the brief one, so the
        // renderer can choose.
        doc.blocks.push_back({block::kind::list, "noise:", a.noise, {}});
        doc.blocks.back().brief = a.noise_brief;
    }
    if (!a.figures.empty())
        doc.blocks.push_back({block::kind::lines, "", {a.intervals}, {}});
}
