#include "measure/figures.h"

#include "block_stream.h"
#include "model/outside_text.h"
#include "model/units.h"

#include <algorithm>

namespace {

std::string why_failed(const std::string& who, int status)
{
    return who + (status < 0 ? " reported nothing" : " exited " + std::to_string(status));
}

std::string seconds_text(double s)
{
    return fixed(s, s < 10 ? 1 : 0);
}

// A drain's report that the harness's own clock contradicts: longer than the
// pipeline, or far shorter than the reader's life. The drain times itself with
// a millisecond clock inside the reader, which the launcher forked; so its time
// fits in the reader's life and in the pipeline's, but for a tick of a coarse
// clock. What the reader's life holds beyond the drain is its own start and end
// (fork, exec, the loader, a sanitizer's runtime, the report and the exit): it
// starts only once its first byte waits, so the writer's start and anything before
// the first byte are outside it. A second covers that start and end; an honest
// drain is then at least half of what is left, since the rest of its life is the
// drain itself: only a report under half is a lie.
// A reader that is ssh to a host (--remote) logs in inside its life, untimed:
// its life is the pipeline's, less two of the probe's log-ins (a log-in and a
// probe's commands, so no shorter than a round's log-in; twice, for one that a
// busy machine slows).
// Between hosts the life is an ssh session's, whose log-in comes before the
// drain, and the writer's after that, on another host and not timed: the
// reader's log-in, timed to its port line, counts twice, and as the writer's
// may still be longer, only a report under a tenth of what is left is a lie
// there.
std::string contradicted(const contender& c, const pipeline_result& r, const drain_report& report)
{
    constexpr double clock_tick_s = 0.02;
    constexpr double start_allowance_s = 1;
    const double far_shorter = c.through.elsewhere ? 10 : 2;
    const std::string says = "its report says " + fixed(report.total_s, 3) + " s of a " + seconds_text(r.wall_s)
        + " s pipeline";
    if (r.wall_s > 0 && report.total_s > r.wall_s + clock_tick_s)
        return says;
    if (c.untimed_login_s >= 0) {
        const double left_s = r.wall_s - r.write_s - start_allowance_s - 2 * c.untimed_login_s;
        if (left_s > 0 && report.total_s * far_shorter < left_s)
            return says + ", whose log-in took " + fixed(c.untimed_login_s, 1) + " s";
        return "";
    }
    const double life_s = r.reader.elapsed_s >= 0 ? r.reader.elapsed_s : r.wall_s - r.write_s;
    const double allowance_s = start_allowance_s + 2 * r.login_s;
    const bool life_known = c.counts_bytes || c.through.elsewhere;
    if (life_known && life_s > 0 && report.total_s * far_shorter < life_s - allowance_s)
        return says + ", whose reader ran " + seconds_text(life_s) + " s";
    return "";
}

} // namespace

std::string failure_of(const contender& c, const pipeline_result& r)
{
    if (r.timed_out_after_s > 0)
        return "timed out after " + seconds_text(r.timed_out_after_s) + " s";
    if (!r.setup_failure.empty())
        return "cannot set up the carrier: " + r.setup_failure;
    std::string why;
    if (r.writer.status != 0)
        why = why_failed(c.writer_word, r.writer.status);
    else if (r.carrier_status != 0)
        why = why_failed("the carrier", r.carrier_status);
    else
        why = why_failed("the reader", r.reader.status);
    return r.errors.empty() ? why : why + ": " + excerpt(r.errors);
}

double round_values::of(const contender& c, quantity q, role who) const
{
    for (std::size_t i = 0; i < c.figures.size() && i < values.size(); ++i)
        if (c.figures[i].what == q && c.figures[i].who == who)
            return values[i];
    return 0;
}

round_values figures_of(const contender& c, const std::vector<pipeline_result>& results)
{
    round_values round;
    for (const pipeline_result& r : results) {
        if (!r.ok()) {
            round.failure = failure_of(c, r);
            return round;
        }
    }
    // A round that moved other than the whole stream is a failure, not a fast figure.
    if (c.counts_bytes) {
        for (const pipeline_result& r : results) {
            const long long off = r.reader_bytes - static_cast<long long>(STREAM_SIZE);
            if (r.reader_bytes >= 0 && (off > r.reader_bytes_spread || -off > r.reader_bytes_spread)) {
                round.failure = "the reader read " + std::to_string(r.reader_bytes) + " bytes, not "
                    + std::to_string(STREAM_SIZE);
                return round;
            }
        }
    }
    std::vector<drain_report> reports;
    if (c.has_report) {
        for (const pipeline_result& r : results) {
            const auto report = parse_report(r.out);
            if (!report) {
                round.failure = "no report line from the reader: " + excerpt(r.out);
                return round;
            }
            if (const std::string lie = contradicted(c, r, *report); !lie.empty()) {
                round.failure = lie;
                return round;
            }
            reports.push_back(*report);
        }
    }
    const round_results round_of{results, reports};
    for (const figure_spec& f : c.figures)
        round.values.push_back(info(f.what).of(round_of, f.who));
    return round;
}
