/*
 * Times the runs it passes on to an inner runner and reads the TCP words out of their results,
 * which go back to the caller unchanged. Both ways of running end in saw, which fills the
 * per-contender maps and, once the first pass is over, tells the callback how long a round takes.
 * budget_of turns such a time into a line and perhaps a warning. tcp condenses the kept words into
 * medians, to be asked for after the measured passes, and tcp_notes words those medians, read back
 * from a record, for a person.
 */
#include "hosts/cell_watch.h"

#include "analysis/stats.h"
#include "model/units.h"

#include <algorithm>
#include <cmath>
#include <sstream>

// Only references to inner and p are kept, so both must outlive the watch, and p's contenders must
// not move in memory while it runs: saw works out their indexes from their addresses.
cell_watch::cell_watch(runner& inner, const plan& p, std::function<void(double)> first_pass, clock_fn now)
    : inner_(inner), p_(p), first_pass_(std::move(first_pass)), now_(std::move(now)), slots_(slots_of(p))
{
}

std::vector<pipeline_result> cell_watch::run(const contender& c, stage s, double timeout_s)
{
    const double began = now_();
    std::vector<pipeline_result> results = inner_.run(c, s, timeout_s);
    // A lone run is reported as a group of one, so that both ways of running share the same
    // bookkeeping.
    saw({&c}, s, now_() - began, {results});
    return results;
}

std::vector<std::vector<pipeline_result>> cell_watch::run_at_once(
    const std::vector<const contender*>& cs, stage s, double timeout_s)
{
    const double began = now_();
    std::vector<std::vector<pipeline_result>> results = inner_.run_at_once(cs, s, timeout_s);
    saw(cs, s, now_() - began, results);
    return results;
}

void cell_watch::saw(const std::vector<const contender*>& cs, stage s, double took_s,
    const std::vector<std::vector<pipeline_result>>& results)
{
    // After a stop signal the results and the time may be those of a run cut short, so neither is
    // kept.
    if (cs.empty() || inner_.stop_signal() != 0)
        return;
    // The index is the distance from the start of p_.contenders, so each pointer must point into
    // that very vector; a copy of a contender would give a meaningless index.
    const auto index = [&](const contender* c) { return static_cast<std::size_t>(c - p_.contenders.data()); };
    for (std::size_t k = 0; k < cs.size() && k < results.size(); ++k) {
        std::string lines;
        for (const pipeline_result& r : results[k])
            lines += r.link_info;
        std::map<std::string, std::string> words = tcp_words(lines);
        // Refusals are summed over every stage, and their word is taken out before the rest is
        // kept. A pass that brought nothing but a refusal count is thus left with no words and
        // does not count as a measured pass.
        if (const auto flood = words.find("receiver.refused"); flood != words.end()) {
            refused_[index(cs[k])] += std::atoll(flood->second.c_str());
            words.erase(flood);
        }
        if (s == stage::measure && !words.empty())
            passes_[index(cs[k])].push_back(std::move(words));
    }
    // From here on it is only about timing the first pass; the words above are still gathered
    // after it has been told.
    if (told_)
        return;
    // The stage of the first run seen marks the first pass, whichever stage that is; -1 stands for
    // none yet.
    if (first_stage_ < 0)
        first_stage_ = static_cast<int>(s);
    // A slot is known by any of its contenders.
    for (const auto& slot : slots_)
        if (std::find(slot.begin(), slot.end(), index(cs.front())) != slot.end())
            slot_s_[slot.front()] = took_s;
    // The first pass is over once every slot it runs has run: a check runs
    // only the slots with something to check.
    std::size_t expected = 0;
    double known = 0;
    std::size_t seen = 0;
    for (const auto& slot : slots_) {
        const bool runs = first_stage_ != static_cast<int>(stage::check)
            || std::any_of(slot.begin(), slot.end(), [&](std::size_t i) { return !p_.contenders[i].checkers.empty(); });
        expected += runs ? 1 : 0;
        if (const auto t = slot_s_.find(slot.front()); t != slot_s_.end()) {
            known += t->second;
            ++seen;
        }
    }
    // A run of another stage ends the first pass even if some expected slot never reported, so the
    // callback does not wait for it forever.
    if (seen < expected && static_cast<int>(s) == first_stage_)
        return;
    // Set before the callback, so it is called at most once. With 6 slots of which 4 ran in 40 s
    // together, the mean is 10 s and the round comes to 40 + 10 * 2 = 60 s.
    told_ = true;
    // The slots the first pass did not run take what its slots took, on the mean.
    const double round_s = seen == 0 ? 0 : known + (known / static_cast<double>(seen)) * static_cast<double>(slots_.size() - seen);
    if (first_pass_)
        first_pass_(round_s);
}

// After the prefix, "sender rtt_us=80 cc=cubic" gives sender.rtt_us = 80 and sender.cc = cubic.
// Lines without the prefix and words without "=" are passed over. Several lines of one side merge,
// the later value winning where a key comes twice.
std::map<std::string, std::string> tcp_words(const std::string& lines)
{
    std::map<std::string, std::string> words;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(TCP_LINE_PREFIX, 0) != 0)
            continue;
        std::istringstream w(line.substr(std::string(TCP_LINE_PREFIX).size()));
        std::string side;
        w >> side;
        for (std::string pair; w >> pair;)
            if (const std::size_t eq = pair.find('='); eq != std::string::npos)
                words[side + "." + pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    return words;
}

std::vector<cell_tcp> cell_watch::tcp() const
{
    std::vector<cell_tcp> cells;
    for (const auto& [contender, passes] : passes_) {
        // The median over the passes that have the key with a number in it; the others are left
        // out instead of counting as zero. With no value at all it is -1, unscaled, which readers
        // must take as unknown. The scale 1e-3 turns microseconds into milliseconds: 250 becomes
        // 0.25.
        const auto median_of = [&](const std::string& key, double scale) {
            std::vector<double> values;
            for (const auto& words : passes)
                if (const auto v = words.find(key); v != words.end())
                    try {
                        values.push_back(std::stod(v->second) * scale);
                    } catch (const std::exception&) {
                    }
            return values.empty() ? -1.0 : median(values);
        };
        cell_tcp t;
        t.contender = contender;
        t.passes = static_cast<int>(passes.size());
        t.rtt_before_ms = median_of("sender.rtt_before_us", 1e-3);
        t.rtt_ms = median_of("sender.rtt_us", 1e-3);
        t.retransmits = median_of("sender.retransmits", 1);
        t.segments = median_of("sender.segments_out", 1);
        t.cwnd = median_of("sender.cwnd", 1);
        t.mss = median_of("sender.mss", 1);
        t.sender_buffer = median_of("sender.buffer", 1);
        t.receiver_buffer = median_of("receiver.buffer", 1);
        // The share is worked out within each pass and the median taken after, so that times of
        // different passes are not mixed. With busy_us 1000000, rwnd_limited_us 400000 and
        // sndbuf_limited_us 200000 it is 0.6. A pass with no busy time is left out, as it would
        // divide by zero.
        std::vector<double> shares;
        for (const auto& words : passes) {
            const auto get = [&](const char* key) {
                const auto v = words.find(std::string("sender.") + key);
                return v == words.end() ? 0.0 : std::atof(v->second.c_str());
            };
            if (get("busy_us") > 0)
                shares.push_back((get("rwnd_limited_us") + get("sndbuf_limited_us")) / get("busy_us"));
        }
        t.window_limited = shares.empty() ? -1 : median(shares);
        // A name has no median, so the last pass speaks for all. There is a last one: saw makes a
        // contender's entry only by adding a pass to it.
        if (const auto cc = passes.back().find("sender.cc"); cc != passes.back().end())
            t.congestion = cc->second;
        cells.push_back(std::move(t));
    }
    return cells;
}

budget budget_of(double round_s, std::size_t slots, const round_rule& rule, double elapsed_s)
{
    budget b;
    // For example 90 gives "90 s", 600 gives "10 min" and 9000 gives "2.5 h".
    const auto duration = [](double s) {
        return s < 120 ? fixed(s, 0) + " s" : s < 7200 ? fixed(s / 60, 0) + " min" : fixed(s / 3600, 1) + " h";
    };
    b.line = "a round takes about " + duration(round_s) + " (" + std::to_string(slots) + " slots)";
    if (!rule.rounds_auto) {
        // The first pass was the check or the first warm-up, else the first counted round.
        const int left = rule.check || rule.warmup > 0 ? std::max(0, rule.warmup - 1) + rule.rounds : rule.rounds - 1;
        if (left > 0)
            b.line += "; " + std::to_string(left) + (left == 1 ? " more takes about " : " more take about ")
                + duration(round_s * left);
        b.long_run = round_s * left > LONG_RUN_S;
        return b;
    }
    // Time already spent counts against the limit: with 600 s allowed, 60 s gone and rounds of 50
    // s, 540 / 50 fits 10 whole rounds. A round time of zero counts as none fitting.
    const double left_s = std::max(0.0, rule.max_time_s - elapsed_s);
    const int fit = round_s > 0 ? static_cast<int>(left_s / round_s) : 0;
    b.long_run = std::min(left_s, round_s * static_cast<double>(MIN_ROUNDS_TO_STOP)) > LONG_RUN_S;
    b.line += "; --max-time " + plain_number(rule.max_time_s) + " fits about " + std::to_string(fit) + " rounds";
    if (static_cast<std::size_t>(fit) < MIN_ROUNDS_TO_STOP) {
        // The advice adds back the time already spent, allows one round above the minimum, and
        // rounds up to a whole minute: 560 s becomes 600.
        const double needed = std::ceil((elapsed_s + round_s * static_cast<double>(MIN_ROUNDS_TO_STOP + 1)) / 60) * 60;
        b.warning = "--rounds auto: --max-time " + plain_number(rule.max_time_s) + " fits about " + std::to_string(fit)
            + " rounds of " + duration(round_s) + ", fewer than the " + std::to_string(MIN_ROUNDS_TO_STOP)
            + " an interval needs: give --max-time " + plain_number(needed)
            + " or more, or fewer hosts, or --rounds N for medians without intervals";
    }
    return b;
}

std::vector<std::string> tcp_notes(const run_record& record)
{
    std::vector<std::string> notes;
    for (const cell_tcp& t : record.tcp) {
        // The index comes from the record itself, so one beyond its contenders is skipped before
        // it is used.
        if (t.contender >= record.contenders.size())
            continue;
        const std::string& label = record.contenders[t.contender].label;
        const figure* rate = record.find(t.contender, quantity::throughput);
        const double gbps = rate && !rate->values.empty() ? median(rate->values) : 0;
        // An unknown share or round trip is -1 and fails these tests, so it gives no note.
        if (t.window_limited >= 0.5 && t.rtt_ms > 0) {
            std::string note = label + ": the window, not the link, set the pace: the sender waited on the receiver's"
                " window or its send buffer " + fixed(100 * t.window_limited, 0) + "% of its time; round trip "
                + fixed(t.rtt_ms, t.rtt_ms < 1 ? 3 : 1) + " ms";
            if (t.rtt_before_ms >= 0)
                note += " (" + fixed(t.rtt_before_ms, t.rtt_before_ms < 1 ? 3 : 1) + " ms before the stream)";
            // GB/s times milliseconds is megabytes: 1.25 GB/s over 40 ms is 50 MB. Without a
            // throughput figure the rate is 0 and this part is left out.
            if (gbps > 0)
                note += ", " + fixed(gbps * t.rtt_ms, 1) + " MB in flight at " + fixed(gbps, 2) + " GB/s";
            note += ": larger socket buffers (net.ipv4.tcp_rmem, net.ipv4.tcp_wmem) would let it go faster";
            notes.push_back(note);
        }
        // Noted from one segment in a thousand: 12 of 10000 is, as 0.12%, and 5 of 10000 is not.
        // The test on segments also guards the division.
        if (t.retransmits > 0 && t.segments > 0 && t.retransmits / t.segments >= 0.001)
            notes.push_back(label + ": the link lost segments: " + fixed(t.retransmits, 0) + " of "
                + fixed(t.segments, 0) + " sent again a pass (" + fixed(100 * t.retransmits / t.segments, 2)
                + "%)" + (t.congestion == "reno" || t.congestion == "cubic"
                        ? ", and " + t.congestion + " halves its window at each loss"
                        : t.congestion.empty() ? std::string() : " (congestion control " + t.congestion + ")"));
    }
    return notes;
}
