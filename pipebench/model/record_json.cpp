#include "model/record_json.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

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

std::optional<sweep_parameter> sweep_parameter_named(const std::string& key)
{
    for (const sweep_parameter p : {sweep_parameter::pipe_size, sweep_parameter::pairs})
        if (key == sweep_parameter_key(p))
            return p;
    return std::nullopt;
}

std::optional<record_kind> record_kind_named(const std::string& word)
{
    for (const record_kind k : {record_kind::run, record_kind::sweep, record_kind::matrix, record_kind::compare})
        if (word == record_kind_word(k))
            return k;
    return std::nullopt;
}

machine_info machine_from(const json& m)
{
    machine_info machine;
    machine.processor = member<std::string>(m, "processor");
    machine.processors = member<long>(m, "processors");
    machine.kernel = member<std::string>(m, "kernel");
    machine.pipe_max_size = member<long>(m, "pipe_max_size");
    machine.autogroup = m.contains("autogroup") && m["autogroup"].is_boolean() ? member<bool>(m, "autogroup") : -1;
    machine.name = member<std::string>(m, "name");
    return machine;
}

nlohmann::ordered_json machine_json(const machine_info& m)
{
    using ordered = nlohmann::ordered_json;
    return {{"name", m.name}, {"processor", m.processor}, {"processors", m.processors}, {"kernel", m.kernel},
        {"pipe_max_size", m.pipe_max_size}, {"autogroup", m.autogroup < 0 ? ordered(nullptr) : ordered(m.autogroup == 1)}};
}

} // namespace

const char* sweep_parameter_key(sweep_parameter p)
{
    return p == sweep_parameter::pairs ? "pairs" : "pipe-size";
}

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
    int format = OLDEST_RECORD_FORMAT; // the first records said none
    if (const auto f = doc.find("format"); f != doc.end()) {
        if (!f->is_number_integer() || f->get<long long>() < OLDEST_RECORD_FORMAT || f->get<long long>() > RECORD_FORMAT) {
            result.error = "format " + f->dump() + ": this version reads formats " + std::to_string(OLDEST_RECORD_FORMAT)
                + " to " + std::to_string(RECORD_FORMAT);
            return result;
        }
        format = f->get<int>();
    }
    std::optional<record_kind> kind;
    if (format > 1) {
        const std::string word = member<std::string>(doc, "kind");
        kind = record_kind_named(word);
        if (!kind || *kind == record_kind::compare) {
            result.error = "kind " + json(word.substr(0, 40)).dump(-1, ' ', false, json::error_handler_t::replace)
                + ": this version reads a run, a sweep or a matrix";
            return result;
        }
    }
    run_record& r = result.record;
    if (const auto m = doc.find("machine"); m != doc.end() && m->is_object())
        r.machine = machine_from(*m);
    if (format > 1) {
        r.version = member<std::string>(doc, "version");
        r.remote_version = member<std::string>(doc, "remote_version");
    } else if (const auto v = doc.find("versions"); v != doc.end() && v->is_object()) {
        // One package: its pipebench, pipefill and pipedrain said the one version.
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
                const auto what = sweep_parameter_named(member<std::string>(c, "sweep_parameter"));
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
                    member<std::string>(c, "verdict"), check_outcome::not_exact};
                const std::string outcome = member<std::string>(c, "outcome");
                for (const check_outcome o :
                    {check_outcome::exact, check_outcome::not_exact, check_outcome::timed_out, check_outcome::failed})
                    if (outcome == check_outcome_word(o))
                        check.outcome = o;
                // Format 1 said exact apart, and wrote no outcome before checks could time out.
                if (format == 1)
                    check.outcome = member<bool>(c, "exact") ? check_outcome::exact
                        : check.outcome == check_outcome::exact ? check_outcome::not_exact
                                                                 : check.outcome;
                r.checks.push_back(std::move(check));
            }
    r.notes = member<std::vector<std::string>>(doc, "notes");
    // A matrix's hosts, by name and state: format 1 said their machines flat.
    if (const auto hs = doc.find("hosts"); hs != doc.end() && hs->is_array())
        for (const json& h : *hs)
            if (h.is_object()) {
                host_info host;
                host.name = member<std::string>(h, "name");
                host.destination = member<std::string>(h, "destination");
                host.address = member<std::string>(h, "address");
                const auto m = h.find("machine");
                host.machine = machine_from(m != h.end() && m->is_object() ? *m : h);
                host.version = member<std::string>(h, "version");
                host.network_stack = member<std::string>(h, "network_stack");
                host.clock_offset_s = member<double>(h, "clock_offset_s");
                const std::string state = member<std::string>(h, "state");
                host.state = host_state::unreachable;
                for (const host_state each : {host_state::ok, host_state::not_installed, host_state::bad_answer})
                    if (state == host_state_word(each))
                        host.state = each;
                host.why = member<std::string>(h, "why");
                r.hosts.push_back(std::move(host));
            }
    // A cell names its hosts, whose names a matrix takes once each.
    const auto host_index = [&](const json& cell, const char* key) {
        const std::string name = member<std::string>(cell, key);
        for (std::size_t i = 0; i < r.hosts.size(); ++i)
            if (r.hosts[i].name == name)
                return i;
        return NO_CONTENDER;
    };
    if (const auto cs = doc.find("cells"); cs != doc.end() && cs->is_array())
        for (const json& c : *cs) {
            if (!c.is_object())
                continue;
            const std::size_t from = host_index(c, "from");
            const std::size_t to = host_index(c, "to");
            if (from == NO_CONTENDER || to == NO_CONTENDER) {
                result.error = "a cell whose hosts are not the matrix's: " + c.dump().substr(0, 80);
                return result;
            }
            r.cells.push_back({from, to, contender_index(c, "contender"), contender_index(c, "link_ceiling_contender")});
        }
    if (const auto ts = doc.find("tcp"); ts != doc.end() && ts->is_array())
        for (const json& t : *ts)
            if (t.is_object())
                r.tcp.push_back({contender_index(t, "contender"), member<int>(t, "passes"), member<double>(t, "rtt_before_ms", -1),
                    member<double>(t, "rtt_ms", -1), member<double>(t, "retransmits", -1), member<double>(t, "segments", -1),
                    member<double>(t, "cwnd", -1), member<double>(t, "mss", -1), member<double>(t, "sender_buffer", -1),
                    member<double>(t, "receiver_buffer", -1), member<double>(t, "window_limited", -1),
                    member<std::string>(t, "congestion")});
    if (const auto together = doc.find("cells_at_once"); together != doc.end() && together->is_number_integer())
        r.cells_at_once = std::max(1, together->get<int>());
    if (const auto alone = doc.find("alone_cells"); alone != doc.end() && alone->is_array())
        for (const json& c : *alone)
            if (c.is_object())
                r.alone_cells.push_back({contender_index(c, "contender"), contender_index(c, "alone_contender")});
    if (const auto fs = doc.find("failures"); fs != doc.end() && fs->is_array())
        for (const json& f : *fs) {
            if (f.is_object()) {
                r.failures.push_back({contender_index(f, "contender"), member<std::string>(f, "message"),
                    member<bool>(f, "timed_out")});
            } else if (f.is_string()) {
                // Format 1 wrote the message alone, "LABEL: WHEN: WHY": its contender is
                // the one with the longest label it begins with.
                const std::string message = f.get<std::string>();
                std::size_t contender = NO_CONTENDER;
                for (std::size_t i = 0; i < r.contenders.size(); ++i)
                    if (message.rfind(r.contenders[i].label + ": ", 0) == 0
                        && (contender == NO_CONTENDER || r.contenders[i].label.size() > r.contenders[contender].label.size()))
                        contender = i;
                r.failures.push_back({contender, message, false});
            }
        }
    // Format 1 said a record's kind by its hosts and its contenders' points.
    r.kind = kind ? *kind : !r.hosts.empty() ? record_kind::matrix
        : !r.sweep_points.empty()            ? record_kind::sweep
                                             : record_kind::run;
    return result;
}

std::string record_text(const nlohmann::ordered_json& document)
{
    return document.dump(2) + "\n";
}

nlohmann::ordered_json record_document(const run_record& record)
{
    using ordered = nlohmann::ordered_json;
    const auto index = [](std::size_t i) { return i == NO_CONTENDER ? ordered(nullptr) : ordered(i); };
    ordered doc;
    doc["program"] = "pipebench";
    doc["format"] = RECORD_FORMAT;
    doc["kind"] = record_kind_word(record.kind);
    doc["version"] = record.version;
    doc["remote_version"] = record.remote_version;
    doc["date"] = record.date;
    doc["command_line"] = record.command_line;
    doc["machine"] = machine_json(record.machine);
    doc["placement"] = record.placement;
    doc["processors_used"] = record.processors_used;
    doc["rounds_auto"] = record.rounds_auto;
    doc["warmup"] = record.warmup;
    doc["rounds"] = record.rounds;
    doc["ended_by"] = record.ended_by;
    doc["baseline_contender"] = record.baseline_contender;
    // No gate, none: percent 0 would read as a gate that passes everything.
    if (record.gate_percent > 0)
        doc["gate"] = {{"percent", record.gate_percent}, {"only", record.gate_only}};
    doc["contenders"] = ordered::array();
    for (std::size_t i = 0; i < record.contenders.size(); ++i) {
        const contender_info& c = record.contenders[i];
        ordered one{{"label", c.label}, {"baseline_name", c.baseline_name}, {"writer_name", c.writer_name},
            {"reader_name", c.reader_name}, {"yardstick", c.yardstick}, {"beside", c.beside}};
        if (const sweep_point* p = record.point_of(i)) {
            one["sweep_parameter"] = sweep_parameter_key(p->what);
            one["sweep_value"] = p->value;
        }
        doc["contenders"].push_back(std::move(one));
    }
    doc["figures"] = ordered::array();
    for (const figure& f : record.figures)
        doc["figures"].push_back({{"name", f.name}, {"unit", f.unit}, {"contender", index(f.contender)},
            {"quantity", info(f.what).key}, {"role", role_key(f.who)}, {"values", f.values}});
    doc["comparisons"] = ordered::array();
    for (const comparison_series& c : record.comparisons)
        doc["comparisons"].push_back({{"subject", c.subject_name}, {"baseline", c.baseline_name},
            {"subject_contender", index(c.subject)}, {"baseline_contender", index(c.baseline)},
            {"basis", info(c.basis).key}, {"values", c.values}});
    doc["checks"] = ordered::array();
    for (const carrier_check& c : record.checks)
        doc["checks"].push_back({{"carrier", c.carrier}, {"contender", index(c.contender)}, {"verdict", c.verdict},
            {"outcome", check_outcome_word(c.outcome)}});
    doc["failures"] = ordered::array();
    for (const contender_failure& f : record.failures)
        doc["failures"].push_back({{"contender", index(f.contender)}, {"message", f.message}, {"timed_out", f.timed_out}});
    doc["notes"] = record.notes;
    if (record.kind != record_kind::matrix)
        return doc;
    doc["hosts"] = ordered::array();
    for (const host_info& h : record.hosts)
        doc["hosts"].push_back({{"name", h.name}, {"destination", h.destination}, {"address", h.address},
            {"machine", machine_json(h.machine)}, {"version", h.version}, {"network_stack", h.network_stack},
            {"clock_offset_s", h.clock_offset_s}, {"state", host_state_word(h.state)}, {"why", h.why}});
    doc["cells"] = ordered::array();
    for (const matrix_cell& c : record.cells)
        doc["cells"].push_back({{"from", record.hosts.at(c.from).name}, {"to", record.hosts.at(c.to).name}, {"contender", index(c.contender)},
            {"link_ceiling_contender", index(c.link_ceiling)}});
    // -1: TCP did not say.
    const auto said = [](double v) { return v < 0 ? ordered(nullptr) : ordered(v); };
    doc["tcp"] = ordered::array();
    for (const cell_tcp& t : record.tcp)
        doc["tcp"].push_back({{"contender", index(t.contender)}, {"passes", t.passes},
            {"rtt_before_ms", said(t.rtt_before_ms)}, {"rtt_ms", said(t.rtt_ms)}, {"retransmits", said(t.retransmits)},
            {"segments", said(t.segments)}, {"cwnd", said(t.cwnd)}, {"mss", said(t.mss)},
            {"sender_buffer", said(t.sender_buffer)}, {"receiver_buffer", said(t.receiver_buffer)},
            {"window_limited", said(t.window_limited)}, {"congestion", t.congestion}});
    doc["cells_at_once"] = record.cells_at_once;
    doc["alone_cells"] = ordered::array();
    for (const alone_cell& c : record.alone_cells)
        doc["alone_cells"].push_back({{"contender", index(c.at_once)}, {"alone_contender", index(c.alone)}});
    return doc;
}
