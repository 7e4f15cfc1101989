#include "measure/figures.h"

#include "block_stream.h"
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
            reports.push_back(*report);
        }
    }
    const round_results round_of{results, reports};
    for (const figure_spec& f : c.figures)
        round.values.push_back(info(f.what).of(round_of, f.who));
    return round;
}
