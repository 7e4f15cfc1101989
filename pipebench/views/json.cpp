#include "views/json.h"

#include "analysis/at_once_reading.h"
#include "analysis/matrix_reading.h"
#include "analysis/run_gate.h"
#include "measure/sweeps.h"
#include "views/sweep_view.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <cmath>

namespace {

using json = nlohmann::json;

// No figure of a run comes near it: seconds, GB/s, KiB or ratios.
constexpr double MOST_VALUE = 1e9;
// Nor, but for 0, below a nanosecond's worth: a ratio to it would be beyond all.
constexpr double LEAST_VALUE = 1e-9;

// A member of the wanted type, or the fallback: a later version may add members,
// and an older one may lack some.
template <typename T>
T member(const json& object, const char* key, T fallback = T{})
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return fallback;
    try {
        return found->get<T>();
    } catch (const json::exception&) {
        return fallback;
    }
}

// "not JSON: line 3, column 7: syntax error ...": where, and the parser's
// reason without the text it last read, which may be anything.
std::string not_json(const std::string& text, const json::parse_error& e)
{
    const std::size_t at = std::min<std::size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size());
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
    const std::size_t line_start = text.rfind('\n', at == 0 ? 0 : at - 1);
    const std::size_t column = line_start == std::string::npos || at == 0 ? at + 1 : at - line_start;
    std::string reason = e.what();
    if (const std::size_t colon = reason.find(": "); colon != std::string::npos)
        reason.erase(0, colon + 2);
    if (const std::size_t last = reason.find("; last read"); last != std::string::npos)
        reason.resize(last);
    return "not JSON: line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + reason;
}

const char* role_key(role who)
{
    return who == role::writer ? "writer" : who == role::reader ? "reader" : "whole";
}

role role_from_key(const std::string& key)
{
    return key == "writer" ? role::writer : key == "reader" ? role::reader : role::whole;
}

} // namespace

read_result parse_record(const std::string& json_text)
{
    read_result result;
    json doc;
    // A key twice in one object: the parser would keep the last, and a run
    // edited so would read as another.
    std::vector<std::set<std::string>> keys;
    std::string twice;
    const json::parser_callback_t each_key = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start)
            keys.emplace_back();
        else if (event == json::parse_event_t::object_end && !keys.empty())
            keys.pop_back();
        else if (event == json::parse_event_t::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second
            && twice.empty())
            twice = parsed.get<std::string>();
        return true;
    };
    try {
        doc = json::parse(json_text, each_key);
    } catch (const json::parse_error& e) {
        result.error = not_json(json_text, e);
        return result;
    } catch (const json::exception& e) { // a number too large for a double
        const std::string what = e.what();
        result.error = "not JSON: " + what.substr(what.find("] ") == std::string::npos ? 0 : what.find("] ") + 2);
        return result;
    }
    if (!twice.empty()) {
        result.error = "not a saved run: the key " + json(twice.substr(0, 40)).dump(-1, ' ', false, json::error_handler_t::replace) + " twice in one object";
        return result;
    }
    if (!doc.is_object() || member<std::string>(doc, "program") != "pipebench" || !doc.contains("figures")
        || !doc["figures"].is_array()) {
        result.error = "not a pipebench run";
        return result;
    }
    if (const auto format = doc.find("format");
        format != doc.end() && !(format->is_number_integer() && format->get<long long>() == RECORD_FORMAT)) {
        result.error = "format " + format->dump() + ": this version reads format " + std::to_string(RECORD_FORMAT);
        return result;
    }
    run_record& r = result.record;
    if (const auto m = doc.find("machine"); m != doc.end() && m->is_object()) {
        r.machine.processor = member<std::string>(*m, "processor");
        r.machine.processors = member<long>(*m, "processors");
        r.machine.kernel = member<std::string>(*m, "kernel");
        r.machine.pipe_max_size = member<long>(*m, "pipe_max_size");
        r.machine.autogroup = m->contains("autogroup") && (*m)["autogroup"].is_boolean() ? member<bool>(*m, "autogroup") : -1;
    }
    if (const auto v = doc.find("versions"); v != doc.end() && v->is_object()) {
        r.version = member<std::string>(*v, "pipefill");
        r.remote_version = member<std::string>(*v, "remote");
    }
    r.date = member<std::string>(doc, "date");
    r.command_line = member<std::vector<std::string>>(doc, "command_line");
    r.placement = member<std::string>(doc, "placement");
    r.processors_used = member<int>(doc, "processors_used", 2);
    r.rounds_auto = member<bool>(doc, "rounds_auto");
    r.baseline_contender = member<std::size_t>(doc, "baseline_contender", 0);
    if (const auto g = doc.find("gate"); g != doc.end() && g->is_object()) {
        r.gate_percent = member<double>(*g, "percent");
        r.gate_only = member<std::string>(*g, "only");
    }
    r.warmup = member<int>(doc, "warmup");
    r.rounds = member<int>(doc, "rounds");
    r.ended_by = member<std::string>(doc, "ended_by");
    if (const auto cs = doc.find("contenders"); cs != doc.end() && cs->is_array())
        for (const json& c : *cs)
            if (c.is_object()) {
                r.contenders.push_back({member<std::string>(c, "label"), member<std::string>(c, "baseline_name"),
                    member<std::string>(c, "writer_name"), member<std::string>(c, "reader_name"),
                    member<bool>(c, "yardstick"), member<bool>(c, "beside")});
                // A point of a sweep; a record from before sweeps has none.
                const auto what = parameter_named(member<std::string>(c, "sweep_parameter"));
                if (what && c.contains("sweep_value") && c["sweep_value"].is_number_integer())
                    r.sweep_points.push_back({r.contenders.size() - 1, *what, member<long long>(c, "sweep_value")});
            }
    // An index is a whole number: 0.5 names no contender.
    const auto contender_index = [&](const json& object, const char* key) {
        const auto found = object.find(key);
        if (found != object.end() && !found->is_number_integer())
            return NO_CONTENDER;
        const std::size_t i = member<std::size_t>(object, key, NO_CONTENDER);
        return i < r.contenders.size() ? i : NO_CONTENDER;
    };
    // A figure that cannot be read is left out, and said to be.
    std::size_t number = 0;
    for (const json& f : doc["figures"]) {
        ++number;
        const std::string name = f.is_object() ? member<std::string>(f, "name") : "";
        const auto values = f.is_object() ? f.find("values") : f.end();
        if (name.empty()) {
            result.left_out.push_back("figure " + std::to_string(number) + ": no name");
        } else if (values == f.end() || !values->is_array()
            || !std::all_of(values->begin(), values->end(), [](const json& v) { return v.is_number(); })) {
            result.left_out.push_back(name + ": no values that are numbers");
        } else if (!std::all_of(values->begin(), values->end(), [](const json& v) {
                       const double d = v.get<double>();
                       return std::isfinite(d) && d >= 0;
                   })) {
            result.error = name + ": a value that is negative or not finite";
            return result;
        } else if (const auto huge = std::find_if(values->begin(), values->end(),
                       [](const json& v) { return v.get<double>() > MOST_VALUE; });
            huge != values->end()) {
            result.error = name + ": a value beyond any a run gives: " + huge->dump();
            return result;
        } else if (const auto tiny = std::find_if(values->begin(), values->end(),
                       [](const json& v) { return v.get<double>() > 0 && v.get<double>() < LEAST_VALUE; });
            tiny != values->end()) {
            result.error = name + ": a value below any a run gives but 0: " + tiny->dump();
            return result;
        } else if (f.contains("contender") && f["contender"].is_number() && !f["contender"].is_number_integer()) {
            result.error = name + ": contender " + f["contender"].dump() + ": not a whole number";
            return result;
        } else if (f.contains("contender") && f["contender"].is_number() && !r.contenders.empty()
            && contender_index(f, "contender") == NO_CONTENDER) {
            result.error = name + ": contender " + f["contender"].dump() + ", but the run has "
                + std::to_string(r.contenders.size());
            return result;
        } else {
            quantity q = quantity_from_key(member<std::string>(f, "quantity"));
            if (q == quantity::unknown)
                q = quantity_from_figure_name(name);
            // A stream takes time: a time or a throughput of 0 is no measurement.
            const std::string unit = member<std::string>(f, "unit", info(q).unit);
            const bool a_rate = info(q).is_time || unit == "s" || unit == "GB/s";
            if (a_rate && std::any_of(values->begin(), values->end(), [](const json& v) { return v.get<double>() == 0; })) {
                result.error = name + ": a time or throughput of 0";
                return result;
            }
            r.figures.push_back({contender_index(f, "contender"), q, role_from_key(member<std::string>(f, "role")), name,
                member<std::string>(f, "unit"), values->get<std::vector<double>>()});
        }
    }
    if (const auto cs = doc.find("comparisons"); cs != doc.end() && cs->is_array())
        for (const json& c : *cs)
            if (c.is_object())
                r.comparisons.push_back({contender_index(c, "subject_contender"), contender_index(c, "baseline_contender"),
                    quantity_from_key(member<std::string>(c, "basis")), member<std::string>(c, "subject"),
                    member<std::string>(c, "baseline"), member<std::vector<double>>(c, "values")});
    if (const auto cs = doc.find("checks"); cs != doc.end() && cs->is_array())
        for (const json& c : *cs)
            if (c.is_object()) {
                carrier_check check{contender_index(c, "contender"), member<std::string>(c, "carrier"),
                    member<std::string>(c, "verdict"), member<bool>(c, "exact")};
                // A record from before checks said how they ended: exact or not.
                const std::string outcome = member<std::string>(c, "outcome");
                for (const check_outcome o : {check_outcome::not_exact, check_outcome::timed_out, check_outcome::failed})
                    if (!check.exact && outcome == check_outcome_word(o))
                        check.outcome = o;
                r.checks.push_back(std::move(check));
            }
    r.notes = member<std::vector<std::string>>(doc, "notes");
    // A matrix's hosts, by name and state: what a reader needs to tell a matrix from a run.
    if (const auto hs = doc.find("hosts"); hs != doc.end() && hs->is_array())
        for (const json& h : *hs)
            if (h.is_object()) {
                host_info host;
                host.name = member<std::string>(h, "name");
                host.address = member<std::string>(h, "address");
                host.machine = {member<std::string>(h, "processor"), member<long>(h, "processors"),
                    member<std::string>(h, "kernel"), member<long>(h, "pipe_max_size"), -1};
                host.version = member<std::string>(h, "version");
                host.clock_offset_s = member<double>(h, "clock_offset_s");
                const std::string state = member<std::string>(h, "state");
                host.state = host_state::unreachable;
                for (const host_state each : {host_state::ok, host_state::not_installed, host_state::bad_answer})
                    if (state == host_state_word(each))
                        host.state = each;
                host.network_stack = member<std::string>(h, "network_stack");
                host.why = member<std::string>(h, "why");
                r.hosts.push_back(std::move(host));
            }
    if (const auto together = doc.find("cells_at_once"); together != doc.end() && together->is_number_integer())
        r.cells_at_once = std::max(1, together->get<int>());
    if (const auto alone = doc.find("alone_cells"); alone != doc.end() && alone->is_array())
        for (const json& c : *alone)
            if (c.is_object())
                r.alone_cells.push_back({contender_index(c, "contender"), contender_index(c, "alone_contender")});
    for (const std::string& failure : member<std::vector<std::string>>(doc, "failures"))
        r.failures.push_back({NO_CONTENDER, failure});
    return result;
}

std::string record_json(const run_record& record, const analysis& a)
{
    using ordered = nlohmann::ordered_json;
    const auto bound = [](const summary& s, bool low) {
        return s.ci ? ordered(low ? s.ci->low : s.ci->high) : ordered(nullptr);
    };
    ordered doc;
    doc["program"] = "pipebench";
    doc["format"] = RECORD_FORMAT;
    doc["versions"] = {{"pipebench", record.version}, {"pipefill", record.version}, {"pipedrain", record.version}};
    if (!record.remote_version.empty())
        doc["versions"]["remote"] = record.remote_version;
    doc["date"] = record.date;
    doc["command_line"] = record.command_line;
    doc["machine"] = {{"processor", record.machine.processor}, {"processors", record.machine.processors},
        {"kernel", record.machine.kernel}, {"pipe_max_size", record.machine.pipe_max_size},
        {"autogroup", record.machine.autogroup < 0 ? ordered(nullptr) : ordered(record.machine.autogroup == 1)}};
    doc["placement"] = record.placement;
    doc["processors_used"] = record.processors_used;
    doc["rounds_auto"] = record.rounds_auto;
    doc["warmup"] = record.warmup;
    doc["rounds"] = record.rounds;
    doc["ended_by"] = record.ended_by;
    // Only where asked: a record without them reads as it always did.
    if (record.baseline_contender != 0)
        doc["baseline_contender"] = record.baseline_contender;
    if (record.gate_percent > 0) {
        ordered gate{{"percent", record.gate_percent}, {"only", record.gate_only}, {"rows", ordered::array()}};
        const run_gate g = judge_run(record, a);
        for (const gate_row& row : g.rows)
            gate["rows"].push_back({{"contender", row.contender}, {"name", row.name}, {"verdict", gate_word(row.verdict)},
                {"ratio", row.ratio}, {"ci_low", row.ci ? ordered(row.ci->low) : ordered(nullptr)},
                {"ci_high", row.ci ? ordered(row.ci->high) : ordered(nullptr)}});
        gate["catches_percent"] = g.catches_percent ? ordered(*g.catches_percent) : ordered(nullptr);
        doc["gate"] = std::move(gate);
    }
    doc["contenders"] = ordered::array();
    for (std::size_t i = 0; i < record.contenders.size(); ++i) {
        const contender_info& c = record.contenders[i];
        ordered one{{"label", c.label}, {"baseline_name", c.baseline_name}, {"writer_name", c.writer_name},
            {"reader_name", c.reader_name}, {"yardstick", c.yardstick}};
        if (c.beside)
            one["beside"] = true;
        if (const sweep_point* p = record.point_of(i)) {
            one["sweep_parameter"] = parameter_info(p->what).axis.name;
            one["sweep_value"] = p->value;
        }
        doc["contenders"].push_back(std::move(one));
    }
    const auto index = [](std::size_t i) { return i == NO_CONTENDER ? ordered(nullptr) : ordered(i); };
    doc["figures"] = ordered::array();
    for (const figure_summary& f : a.figures) {
        std::vector<std::size_t> outliers;
        for (const std::size_t r : f.s.outliers)
            outliers.push_back(r + 1);
        doc["figures"].push_back({{"name", f.fig->name}, {"unit", f.fig->unit}, {"contender", index(f.fig->contender)},
            {"quantity", info(f.fig->what).key}, {"role", role_key(f.fig->who)}, {"values", f.fig->values},
            {"median", f.s.median}, {"min", f.s.min}, {"max", f.s.max}, {"ci_low", bound(f.s, true)},
            {"ci_high", bound(f.s, false)}, {"decimals", f.decimals}, {"outlier_rounds", outliers}});
    }
    doc["comparisons"] = ordered::array();
    for (const comparison_summary& c : a.comparisons)
        doc["comparisons"].push_back({{"name", c.series->subject_name + " / " + c.series->baseline_name},
            {"subject", c.series->subject_name}, {"baseline", c.series->baseline_name},
            {"subject_contender", index(c.series->subject)}, {"baseline_contender", index(c.series->baseline)},
            {"basis", info(c.series->basis).key}, {"ratio", c.s.median}, {"ci_low", bound(c.s, true)},
            {"ci_high", bound(c.s, false)}, {"verdict", verdict_words(c.v)}, {"values", c.series->values}});
    if (!record.sweep_points.empty())
        doc["sweeps"] = sweeps_json(read_sweeps(record));
    doc["checks"] = ordered::array();
    for (const carrier_check& c : record.checks)
        doc["checks"].push_back({{"carrier", c.carrier}, {"contender", index(c.contender)}, {"verdict", c.verdict},
            {"exact", c.exact}, {"outcome", check_outcome_word(c.outcome)}});
    doc["failures"] = ordered::array();
    for (const contender_failure& f : record.failures)
        doc["failures"].push_back(f.message);
    doc["notes"] = record.notes;
    doc["noise"] = a.noise;
    doc["intervals"] = a.intervals;
    if (!record.hosts.empty()) {
        doc["hosts"] = ordered::array();
        for (const host_info& h : record.hosts)
            doc["hosts"].push_back({{"name", h.name}, {"address", h.address}, {"processor", h.machine.processor},
                {"processors", h.machine.processors}, {"kernel", h.machine.kernel},
                {"pipe_max_size", h.machine.pipe_max_size}, {"version", h.version}, {"network_stack", h.network_stack},
                {"clock_offset_s", h.clock_offset_s}, {"state", host_state_word(h.state)}, {"why", h.why}});
        doc["cells"] = ordered::array();
        for (const cell_summary& c : summarise_matrix(record, a).cells) {
            ordered cell{{"from", record.hosts[c.from].name}, {"to", record.hosts[c.to].name},
                {"state", cell_state_word(c.state)}};
            if (c.throughput) {
                cell["contender"] = c.throughput->fig->contender;
                cell["median"] = c.throughput->s.median;
                cell["ci_low"] = bound(c.throughput->s, true);
                cell["ci_high"] = bound(c.throughput->s, false);
                cell["unit"] = c.throughput->fig->unit;
            }
            // The link's ceiling over the same path and the cell's share of it.
            if (c.link_ceiling && c.share) {
                cell["link_ceiling_contender"] = c.link_ceiling->fig->contender;
                cell["link_ceiling"] = c.link_ceiling->s.median;
                cell["link_ceiling_ci_low"] = bound(c.link_ceiling->s, true);
                cell["link_ceiling_ci_high"] = bound(c.link_ceiling->s, false);
                cell["share_of_link"] = c.share->median;
                cell["share_of_link_ci_low"] = bound(*c.share, true);
                cell["share_of_link_ci_high"] = bound(*c.share, false);
                cell["limited_by"] = c.share->median >= LINK_LIMITS_SHARE ? "link" : "pair";
            }
            if (!c.why.empty())
                cell["why"] = c.why;
            doc["cells"].push_back(cell);
        }
        // What TCP said of each cell's connection, the median of its passes.
        if (!record.tcp.empty()) {
            doc["tcp"] = ordered::array();
            const auto value = [](double v) { return v < 0 ? ordered(nullptr) : ordered(v); };
            for (const cell_tcp& t : record.tcp)
                doc["tcp"].push_back({{"contender", t.contender},
                    {"cell", t.contender < record.contenders.size() ? record.contenders[t.contender].label : ""},
                    {"passes", t.passes}, {"rtt_before_ms", value(t.rtt_before_ms)}, {"rtt_ms", value(t.rtt_ms)},
                    {"retransmits", value(t.retransmits)}, {"segments", value(t.segments)}, {"cwnd", value(t.cwnd)},
                    {"mss", value(t.mss)}, {"sender_buffer", value(t.sender_buffer)},
                    {"receiver_buffer", value(t.receiver_buffer)}, {"window_limited", value(t.window_limited)},
                    {"congestion", t.congestion}});
        }
        // Cells at once, and those measured alone too: a serial matrix's record is as it was.
        if (record.cells_at_once > 1 || !record.alone_cells.empty()) {
            doc["cells_at_once"] = record.cells_at_once;
            const at_once_reading together = read_at_once(record, a);
            doc["alone_cells"] = ordered::array();
            for (std::size_t k = 0; k < record.alone_cells.size(); ++k) {
                const alone_cell& pair = record.alone_cells[k];
                ordered one{{"contender", pair.at_once}, {"alone_contender", pair.alone}};
                for (const comparison_summary& c : a.comparisons)
                    if (c.series->subject == pair.at_once && c.series->baseline == pair.alone) {
                        one["ratio"] = c.s.median;
                        one["ci_low"] = bound(c.s, true);
                        one["ci_high"] = bound(c.s, false);
                        one["verdict"] = verdict_words(c.v);
                    }
                doc["alone_cells"].push_back(std::move(one));
            }
            doc["at_once_lines"] = together.cells;
            doc["at_once_warning"] = together.warning ? ordered(*together.warning) : ordered(nullptr);
        }
    }
    return doc.dump(2) + "\n";
}
