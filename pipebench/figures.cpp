/*
 * Turns the results of one round's pipelines into the figures its contender asks for, or into a
 * single reason why the round failed. figures_of checks exit state, byte count and report lines
 * before it calculates anything, so a failed round has no values. The values stand in the order of
 * the contender's figures, and round_values::of relies on that to find one.
 */
#include "figures.h"

#include "block_stream.h"
#include "report_line.h"
#include "stats.h"
#include "units.h"

#include <algorithm>

namespace {

// Decimal gigabytes, of 1e9 bytes.
constexpr double STREAM_GB = static_cast<double>(STREAM_SIZE) / 1e9;

std::string why_failed(const std::string& who, int status)
{
    // A negative status means that none was received; others read like "the reader exited 3".
    return who + (status < 0 ? " reported nothing" : " exited " + std::to_string(status));
}

std::string seconds_text(double s)
{
    // One decimal below 10, none from there on: 2.54 gives "2.5" and 12.4 gives "12".
    return fixed(s, s < 10 ? 1 : 0);
}

double cpu_s(const cost& c)
{
    return c.user_s + c.system_s;
}

const cost& side_of(const pipeline_result& r, role who)
{
    // Any role but reader gets the writer's cost, role::whole included.
    return who == role::reader ? r.reader : r.writer;
}

} // namespace

// Words one cause for a result that is not ok. A timeout comes first, then set-up, writer and
// carrier; the reader is named when none of these failed, so a result that is ok must not be
// passed in.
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

// Returns 0 both for a figure the contender lacks and for a round that failed, so failure has to
// be checked first.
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
            // A negative count means no count to check. Otherwise the reader may be off by the
            // spread in either direction: with a spread of 10, 10 bytes short passes and 11 fails.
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
            reports.push_back(*report);
        }
    }
    // Needs at least one result. Apart from total and each throughput, the figures describe this
    // first pipeline.
    const pipeline_result& first = results.front();
    // pipedrain's clock counts milliseconds: a drain under one is one.
    const auto drain_s = [&](std::size_t i) { return std::max(reports[i].total_s, 0.001); };
    const double time_s = reports.empty() ? first.wall_s : drain_s(0);
    for (const figure_spec& f : c.figures) {
        double v = 0;
        switch (f.what) {
        case quantity::drain_time: v = time_s; break;
        case quantity::wall_time: v = first.wall_s; break;
        case quantity::write_time: v = first.write_s; break;
        case quantity::throughput: v = STREAM_GB / time_s; break;
        case quantity::write_throughput: v = STREAM_GB / first.write_s; break;
        case quantity::total_throughput: {
            double slowest = 0;
            for (const pipeline_result& r : results)
                slowest = std::max(slowest, r.wall_s);
            // All streams over the slowest pipeline's time: three that end within 2 s give 3 *
            // STREAM_GB / 2.
            v = static_cast<double>(results.size()) * STREAM_GB / slowest;
            break;
        }
        case quantity::each_throughput: {
            std::vector<double> each;
            for (std::size_t i = 0; i < reports.size(); ++i)
                each.push_back(STREAM_GB / drain_s(i));
            v = median(each);
            break;
        }
        case quantity::cpu_per_gb: v = cpu_s(side_of(first, f.who)) / STREAM_GB; break;
        // A percentage of wall time: 1.5 s of user time in 2 s is 75.
        case quantity::user_cpu: v = 100 * side_of(first, f.who).user_s / first.wall_s; break;
        case quantity::peak_resident: v = side_of(first, f.who).peak_kib; break;
        case quantity::start_reading: v = reports.empty() ? 0 : static_cast<double>(reports.front().start_ms); break;
        case quantity::unknown: break;
        }
        // Runs for every figure, an unknown one giving 0, to keep values in step with c.figures.
        round.values.push_back(v);
    }
    return round;
}
