// parse_record: a saved run read back, every fact checked before it is believed.

#include "model/record_json.h"

#include "model/outside_text.h"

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
    // find gives end() on a value that is no object, and null counts as missing, so both lead to
    // the fallback.
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return fallback;
    try {
        // get throws when the kind of value is wrong, such as a string where an int is wanted. It
        // does not throw on a lossy number: 2.7 read as an int is 2. Callers for whom that matters
        // test is_number_integer first.
        return found->get<T>();
    } catch (const json::exception&) {
        return fallback;
    }
}

// "not JSON: line 3, column 7: syntax error ...": where, and the parser's
// reason without the text it last read, which may be anything.
std::string not_json(const std::string& text, const json::parse_error& e)
{
    // The parser counts bytes from 1, so one is taken off to get a place in text. The bound
    // matters at the end of the input, where the count can lie past the last byte.
    const std::size_t at = std::min<std::size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size());
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
    // The newline that ends the line before. The search starts one byte back, so that an error at
    // a newline itself is counted on the line which that newline ends.
    const std::size_t line_start = text.rfind('\n', at == 0 ? 0 : at - 1);
    // In "{\n x" the x is at 3 and the newline at 1, so the column is 3 - 1 = 2. On the first line
    // there is no newline to subtract, and the column is the place plus one.
    const std::size_t column = line_start == std::string::npos || at == 0 ? at + 1 : at - line_start;
    std::string reason = e.what();
    // The library puts its own error id and position before the first ": "; the position worked
    // out above takes their place.
    if (const std::size_t colon = reason.find(": "); colon != std::string::npos)
        reason.erase(0, colon + 2);
    // Everything from here on is dropped, including whatever the parser says after the text it
    // quotes.
    if (const std::size_t last = reason.find("; last read"); last != std::string::npos)
        reason.resize(last);
    return "not JSON: line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + reason;
}

// The inverse of role_key. A missing or unknown word reads as whole, so it does not make the
// figure unreadable.
role role_from_key(const std::string& key)
{
    return key == "writer" ? role::writer : key == "reader" ? role::reader : role::whole;
}

// Nothing for a key that is not in the table; read_contenders then keeps the contender but gives
// it no sweep point.
std::optional<sweep_parameter> sweep_parameter_named(const std::string& key)
{
    for (const sweep_parameter_name& n : kSweepParameterNames)
        if (key == n.key)
            return n.what;
    return std::nullopt;
}

// Compares with record_kind_word, which record_document also writes with, so the words are spelled
// in one place. A new kind must be added to this list before it can be read. compare is found here
// too, and read_kind refuses it.
std::optional<record_kind> record_kind_named(const std::string& word)
{
    for (const record_kind k : {record_kind::run, record_kind::sweep, record_kind::matrix, record_kind::compare})
        if (word == record_kind_word(k))
            return k;
    return std::nullopt;
}

// Takes any object that has these keys: a "machine" member, or in an older matrix the host object
// itself. Missing members become empty strings or 0.
machine_info machine_from(const json& m)
{
    machine_info machine;
    machine.processor = member<std::string>(m, "processor");
    machine.processors = member<long>(m, "processors");
    machine.kernel = member<std::string>(m, "kernel");
    machine.pipe_max_size = member<long>(m, "pipe_max_size");
    // Only a JSON boolean counts, giving 1 or 0. Null, a number or no member at all gives -1, the
    // value machine_json writes as null.
    machine.autogroup = m.contains("autogroup") && m["autogroup"].is_boolean() ? member<bool>(m, "autogroup") : -1;
    machine.name = member<std::string>(m, "name");
    return machine;
}

// The document, or why it is not one. A key twice in one object: the parser
// would keep the last, and a run edited so would read as another.
std::string parse_document(const std::string& json_text, json& doc)
{
    // One set of keys for each object still open, the innermost last. A key may thus appear again
    // at another depth: {"a":{"a":1}} passes, while {"a":1,"a":2} is caught.
    std::vector<std::set<std::string>> keys;
    std::string twice;
    // insert says in its second part whether the key was new. Only the first repeated key is kept
    // for the message, and parsing goes on, so a syntax error further down is reported in
    // preference to it.
    const json::parser_callback_t each_key = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start)
            keys.emplace_back();
        else if (event == json::parse_event_t::object_end && !keys.empty())
            keys.pop_back();
        else if (event == json::parse_event_t::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second
            && twice.empty())
            twice = parsed.get<std::string>();
        // True keeps the value just parsed; false would drop it from doc.
        return true;
    };
    try {
        doc = json::parse(json_text, each_key);
    } catch (const json::parse_error& e) {
        // parse_error derives from json::exception, so it has to be caught first; only it carries
        // the byte that not_json turns into a line and column.
        return not_json(json_text, e);
    } catch (const json::exception& e) { // a number too large for a double
        // Cuts the library's bracketed error id from the front, or keeps the whole message if
        // there is none.
        const std::string what = e.what();
        return "not JSON: " + what.substr(what.find("] ") == std::string::npos ? 0 : what.find("] ") + 2);
    }
    // The key comes from the file, so it is cut to 40 bytes and dumped as JSON, which quotes it
    // and escapes control characters. The cut may split a UTF-8 character; with replace, dump
    // substitutes the broken bytes instead of throwing.
    if (!twice.empty())
        return "not a saved run: the key " + json(twice.substr(0, 40)).dump(-1, ' ', false, json::error_handler_t::replace) + " twice in one object";
    return "";
}

// The format the record says, or why this version cannot read it.
std::string read_format(const json& doc, int& format)
{
    format = OLDEST_RECORD_FORMAT; // the first records said none
    if (const auto f = doc.find("format"); f != doc.end()) {
        // The integer test comes first because 2.5 would otherwise convert to 2 and pass. The
        // range is compared as long long because 4294967298 cut to a 32-bit int would also be 2.
        if (!f->is_number_integer() || f->get<long long>() < OLDEST_RECORD_FORMAT || f->get<long long>() > RECORD_FORMAT)
            return "format " + f->dump() + ": this version reads formats " + std::to_string(OLDEST_RECORD_FORMAT)
                + " to " + std::to_string(RECORD_FORMAT);
        // Already known to be in range, so the narrowing to int cannot change the value.
        format = f->get<int>();
    }
    return "";
}

// The kind a later format says, or why this version cannot read it.
std::string read_kind(const json& doc, int format, std::optional<record_kind>& kind)
{
    // For format 1 kind stays empty, which tells parse_record to work it out once the hosts and
    // sweep points are read.
    if (format > 1) {
        const std::string word = member<std::string>(doc, "kind");
        kind = record_kind_named(word);
        // compare is a kind with a word of its own but is refused like an unknown word. The word
        // is cut and escaped as a repeated key is in parse_document.
        if (!kind || *kind == record_kind::compare)
            return "kind " + json(word.substr(0, 40)).dump(-1, ' ', false, json::error_handler_t::replace)
                + ": this version reads a run, a sweep or a matrix";
    }
    return "";
}

// The machine, versions and settings the run was made with.
void read_settings(const json& doc, int format, run_record& r)
{
    // If "machine" is missing or not an object, r.machine keeps its defaults and the record is
    // still read.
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
    // A record without this member is taken to have used 2 processors.
    r.processors_used = member<int>(doc, "processors_used", 2);
    r.rounds_auto = member<bool>(doc, "rounds_auto");
    r.baseline_contender = member<std::size_t>(doc, "baseline_contender", 0);
    // record_document leaves "gate" out when there is no gate, so a missing object leaves both
    // gate fields as they were.
    if (const auto g = doc.find("gate"); g != doc.end() && g->is_object()) {
        r.gate_percent = member<double>(*g, "percent");
        r.gate_only = member<std::string>(*g, "only");
    }
    r.warmup = member<int>(doc, "warmup");
    r.rounds = member<int>(doc, "rounds");
    r.ended_by = member<std::string>(doc, "ended_by");
    // A signal's name, shown where the run is named: as outside text.
    r.interrupted_by = excerpt(member<std::string>(doc, "interrupted_by"), 40);
    // Records written before the member said it only in ended_by's words:
    // "interrupted by SIGINT".
    const std::string interrupted = "interrupted by ";
    // rfind from 0 tests only whether the text begins so. "interrupted by SIGINT; ..." gives the
    // bytes from 15 up to the ';' at 21, six in all: "SIGINT". With no separator the length comes
    // out larger than the rest, and substr takes all of it. A record that has the member, even a
    // null one, does not come here.
    if (!doc.contains("interrupted_by") && r.ended_by.rfind(interrupted, 0) == 0)
        r.interrupted_by = excerpt(
            r.ended_by.substr(interrupted.size(), r.ended_by.find_first_of(" ;:", interrupted.size()) - interrupted.size()),
            40);
}

// Has to run before anything that calls contender_index, which checks its numbers against the
// contenders read here.
void read_contenders(const json& doc, run_record& r)
{
    if (const auto cs = doc.find("contenders"); cs != doc.end() && cs->is_array())
        for (const json& c : *cs)
            if (c.is_object()) {
                // Pushed before its sweep point, because the point refers to the contender by its
                // place in the list.
                r.contenders.push_back({member<std::string>(c, "label"), member<std::string>(c, "baseline_name"),
                    member<std::string>(c, "writer_name"), member<std::string>(c, "reader_name"),
                    member<bool>(c, "yardstick"), member<bool>(c, "beside")});
                // A point of a sweep; a record from before sweeps has none.
                const auto what = sweep_parameter_named(member<std::string>(c, "sweep_parameter"));
                // Both halves are needed: a parameter this version knows and a whole value.
                // Otherwise the contender stays without a point. size() - 1 is the contender just
                // pushed.
                if (what && c.contains("sweep_value") && c["sweep_value"].is_number_integer())
                    r.sweep_points.push_back({r.contenders.size() - 1, *what, member<long long>(c, "sweep_value")});
            }
}

// An index is a whole number: 0.5 names no contender.
std::size_t contender_index(const run_record& r, const json& object, const char* key)
{
    const auto found = object.find(key);
    // Tested before member converts it, since 0.5 would become 0 and name the first contender.
    // Null is no integer either, so it ends here as well.
    if (found != object.end() && !found->is_number_integer())
        return NO_CONTENDER;
    const std::size_t i = member<std::size_t>(object, key, NO_CONTENDER);
    // With 3 contenders, 2 is kept and 3 becomes NO_CONTENDER. A negative number wraps to a huge
    // one and is caught by the same test.
    return i < r.contenders.size() ? i : NO_CONTENDER;
}

// Why a figure's values cannot be any run's, or "".
std::string values_error(const std::string& name, const json& values)
{
    // Expects an array of numbers, which read_figure has checked: get throws on anything else, and
    // nothing here would catch it.
    if (!std::all_of(values.begin(), values.end(), [](const json& v) {
            const double d = v.get<double>();
            return std::isfinite(d) && d >= 0;
        }))
        return name + ": a value that is negative or not finite";
    // The limit itself is allowed: 1e9 passes and 2e9 does not. The message shows the first value
    // that is too large.
    if (const auto huge = std::find_if(values.begin(), values.end(), [](const json& v) { return v.get<double>() > MOST_VALUE; });
        huge != values.end())
        return name + ": a value beyond any a run gives: " + huge->dump();
    // 0 passes here, while 5e-10 does not. Whether 0 makes sense depends on the quantity, which
    // read_figure judges later.
    if (const auto tiny = std::find_if(values.begin(), values.end(),
            [](const json& v) { return v.get<double>() > 0 && v.get<double>() < LEAST_VALUE; });
        tiny != values.end())
        return name + ": a value below any a run gives but 0: " + tiny->dump();
    return "";
}

// Why a figure's contender names none of the run's, or "".
std::string figure_contender_error(const std::string& name, const json& f, const run_record& r)
{
    // Only a number can be wrong here. Null, a missing member or a string passes, and the figure
    // then belongs to no contender.
    if (f.contains("contender") && f["contender"].is_number() && !f["contender"].is_number_integer())
        return name + ": contender " + f["contender"].dump() + ": not a whole number";
    // Checked only if the record lists contenders; with none, a numbered figure is kept with
    // NO_CONTENDER. With 3 contenders, the number 5 gives "contender 5, but the run has 3".
    if (f.contains("contender") && f["contender"].is_number() && !r.contenders.empty()
        && contender_index(r, f, "contender") == NO_CONTENDER)
        return name + ": contender " + f["contender"].dump() + ", but the run has " + std::to_string(r.contenders.size());
    return "";
}

// The figure, kept in r; one that cannot be read is left out, and said to be.
std::string read_figure(const json& f, std::size_t number, read_result& result)
{
    // There are two ways to turn a figure down. One with no name or no usable values goes to
    // left_out and returns "", so reading goes on. An impossible value or contender returns an
    // error, and parse_record then refuses the whole record.
    run_record& r = result.record;
    const std::string name = f.is_object() ? member<std::string>(f, "name") : "";
    const auto values = f.is_object() ? f.find("values") : f.end();
    // An entry that is no object has an empty name too, so it leaves here before values is looked
    // at.
    if (name.empty()) {
        result.left_out.push_back("figure " + std::to_string(number) + ": no name");
        return "";
    }
    // An empty array passes, as all_of holds for no elements: the figure is kept with no values.
    if (values == f.end() || !values->is_array()
        || !std::all_of(values->begin(), values->end(), [](const json& v) { return v.is_number(); })) {
        result.left_out.push_back(name + ": no values that are numbers");
        return "";
    }
    if (std::string error = values_error(name, *values); !error.empty())
        return error;
    if (std::string error = figure_contender_error(name, f, r); !error.empty())
        return error;
    // The key decides if it is known; otherwise the figure's name is tried, so a record without
    // the key can still get its quantity.
    quantity q = quantity_from_key(member<std::string>(f, "quantity"));
    if (q == quantity::unknown)
        q = quantity_from_figure_name(name);
    // A stream takes time: a time or a throughput of 0 is no measurement.
    const std::string unit = member<std::string>(f, "unit", info(q).unit);
    // The unit here falls back to the quantity's own when the figure gives none, so a missing unit
    // does not skip the test. The figure pushed below keeps the unit as the file had it, empty if
    // missing.
    if (speed_of(q, unit) != speed::none && std::any_of(values->begin(), values->end(), [](const json& v) { return v.get<double>() == 0; }))
        return name + ": a time or throughput of 0";
    // contender_index can give NO_CONTENDER here only where figure_contender_error let that pass:
    // no number was given, or the record lists no contenders.
    r.figures.push_back({contender_index(r, f, "contender"), q, role_from_key(member<std::string>(f, "role")), name,
        member<std::string>(f, "unit"), values->get<std::vector<double>>()});
    return "";
}

// Stops at the first figure with an error. parse_record must have checked that "figures" is an
// array, since doc is const and indexing it cannot add a missing member.
std::string read_figures(const json& doc, read_result& result)
{
    // Counts each entry from 1, those left out included, so "figure 3" is the third in the file.
    std::size_t number = 0;
    for (const json& f : doc["figures"])
        if (std::string error = read_figure(f, ++number, result); !error.empty())
            return error;
    return "";
}

// Lenient where figures are strict: an unknown contender becomes NO_CONTENDER and the names still
// say what was compared. One value that is not a number empties the whole list of values, because
// member converts it in one go.
void read_comparisons(const json& doc, run_record& r)
{
    if (const auto cs = doc.find("comparisons"); cs != doc.end() && cs->is_array())
        for (const json& c : *cs)
            if (c.is_object())
                r.comparisons.push_back({contender_index(r, c, "subject_contender"), contender_index(r, c, "baseline_contender"),
                    quantity_from_key(member<std::string>(c, "basis")), member<std::string>(c, "subject"),
                    member<std::string>(c, "baseline"), member<std::vector<double>>(c, "values")});
}

void read_checks(const json& doc, int format, run_record& r)
{
    if (const auto cs = doc.find("checks"); cs != doc.end() && cs->is_array())
        for (const json& c : *cs)
            if (c.is_object()) {
                // Starts as not_exact, so in format 2 a missing or unknown outcome does not read
                // as a check that passed.
                carrier_check check{contender_index(r, c, "contender"), member<std::string>(c, "carrier"),
                    member<std::string>(c, "verdict"), check_outcome::not_exact};
                const std::string outcome = member<std::string>(c, "outcome");
                // In format 1 the "exact" flag outranks the word found here: true gives exact
                // whatever the word, and false turns an "exact" word into not_exact but leaves
                // timed_out and failed alone.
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
}

// A matrix's hosts, by name and state: format 1 said their machines flat.
void read_hosts(const json& doc, run_record& r)
{
    if (const auto hs = doc.find("hosts"); hs != doc.end() && hs->is_array())
        for (const json& h : *hs)
            if (h.is_object()) {
                host_info host;
                host.name = member<std::string>(h, "name");
                host.destination = member<std::string>(h, "destination");
                host.address = member<std::string>(h, "address");
                const auto m = h.find("machine");
                // With no machine object the host itself is read as the machine, since format 1
                // kept those keys beside the host's own. The machine's name is then the host's
                // name.
                host.machine = machine_from(m != h.end() && m->is_object() ? *m : h);
                host.version = member<std::string>(h, "version");
                host.network_stack = member<std::string>(h, "network_stack");
                host.clock_offset_s = member<double>(h, "clock_offset_s");
                const std::string state = member<std::string>(h, "state");
                // The starting state is the one missing from the list below, so a missing or
                // unknown word reads as unreachable.
                host.state = host_state::unreachable;
                for (const host_state each : {host_state::ok, host_state::not_installed, host_state::bad_answer})
                    if (state == host_state_word(each))
                        host.state = each;
                host.why = member<std::string>(h, "why");
                r.hosts.push_back(std::move(host));
            }
}

// A cell names its hosts, whose names a matrix takes once each.
std::size_t host_index(const run_record& r, const json& cell, const char* key)
{
    // Gives the first host of that name. NO_CONTENDER serves here as "no such host".
    const std::string name = member<std::string>(cell, key);
    for (std::size_t i = 0; i < r.hosts.size(); ++i)
        if (r.hosts[i].name == name)
            return i;
    return NO_CONTENDER;
}

// Needs the hosts and contenders already read. A cell with an unknown host fails the whole record,
// because a cell keeps places in hosts and record_document looks them up again with at(). An
// unknown contender is let through as NO_CONTENDER.
std::string read_cells(const json& doc, run_record& r)
{
    if (const auto cs = doc.find("cells"); cs != doc.end() && cs->is_array())
        for (const json& c : *cs) {
            if (!c.is_object())
                continue;
            const std::size_t from = host_index(r, c, "from");
            const std::size_t to = host_index(r, c, "to");
            // Only the first 80 bytes of the cell are quoted, so a large one cannot flood the
            // message.
            if (from == NO_CONTENDER || to == NO_CONTENDER)
                return "a cell whose hosts are not the matrix's: " + c.dump().substr(0, 80);
            r.cells.push_back({from, to, contender_index(r, c, "contender"), contender_index(r, c, "link_ceiling_contender")});
        }
    return "";
}

// The fallback of -1 undoes the null that record_document writes for an unknown number, and keeps
// "not known" apart from a measured 0.
void read_tcp(const json& doc, run_record& r)
{
    if (const auto ts = doc.find("tcp"); ts != doc.end() && ts->is_array())
        for (const json& t : *ts)
            if (t.is_object())
                r.tcp.push_back({contender_index(r, t, "contender"), member<int>(t, "passes"), member<double>(t, "rtt_before_ms", -1),
                    member<double>(t, "rtt_ms", -1), member<double>(t, "retransmits", -1), member<double>(t, "segments", -1),
                    member<double>(t, "cwnd", -1), member<double>(t, "mss", -1), member<double>(t, "sender_buffer", -1),
                    member<double>(t, "receiver_buffer", -1), member<double>(t, "window_limited", -1),
                    member<std::string>(t, "congestion")});
}

void read_cells_at_once(const json& doc, run_record& r)
{
    // At least one cell runs at a time, so 0 or a negative number becomes 1. Without a whole
    // number the field keeps its default.
    if (const auto together = doc.find("cells_at_once"); together != doc.end() && together->is_number_integer())
        r.cells_at_once = std::max(1, together->get<int>());
    if (const auto alone = doc.find("alone_cells"); alone != doc.end() && alone->is_array())
        for (const json& c : *alone)
            if (c.is_object())
                r.alone_cells.push_back({contender_index(r, c, "contender"), contender_index(r, c, "alone_contender")});
}

// Format 1 wrote the message alone, "LABEL: WHEN: WHY": its contender is
// the one with the longest label it begins with.
std::size_t contender_of_message(const run_record& r, const std::string& message)
{
    // With labels "a" and "a: b", the message "a: b: start: refused" begins with both, and the
    // longer one wins. Of two equal labels the first is kept, and a message that begins with none
    // gives NO_CONTENDER.
    std::size_t contender = NO_CONTENDER;
    for (std::size_t i = 0; i < r.contenders.size(); ++i)
        if (message.rfind(r.contenders[i].label + ": ", 0) == 0
            && (contender == NO_CONTENDER || r.contenders[i].label.size() > r.contenders[contender].label.size()))
            contender = i;
    return contender;
}

// Tells the two forms apart by each entry's type, not by the format: an object has its own
// contender and flag, while a bare string has its contender found through the labels. Entries of
// other types are passed over.
void read_failures(const json& doc, run_record& r)
{
    if (const auto fs = doc.find("failures"); fs != doc.end() && fs->is_array())
        for (const json& f : *fs) {
            if (f.is_object()) {
                r.failures.push_back({contender_index(r, f, "contender"), member<std::string>(f, "message"),
                    member<bool>(f, "timed_out")});
            } else if (f.is_string()) {
                const std::string message = f.get<std::string>();
                // A bare message has no flag for a timeout, so it is taken as not timed out.
                r.failures.push_back({contender_of_message(r, message), message, false});
            }
        }
}

} // namespace

// Checks the text, the program, the format and the kind before it reads any facts. On an error the
// record may be partly filled, so a caller must look at error before using it.
read_result parse_record(const std::string& json_text)
{
    read_result result;
    json doc;
    if (result.error = parse_document(json_text, doc); !result.error.empty())
        return result;
    // is_object comes first, as the later tests look up members. Past this point "figures" is
    // known to be an array, which read_figures depends on.
    if (!doc.is_object() || member<std::string>(doc, "program") != "pipebench" || !doc.contains("figures")
        || !doc["figures"].is_array()) {
        result.error = "not a pipebench run";
        return result;
    }
    int format = OLDEST_RECORD_FORMAT;
    std::optional<record_kind> kind;
    if (result.error = read_format(doc, format); !result.error.empty())
        return result;
    if (result.error = read_kind(doc, format, kind); !result.error.empty())
        return result;
    // The order below matters: contenders come before all that refers to them by number, and hosts
    // before cells, which look them up by name.
    run_record& r = result.record;
    read_settings(doc, format, r);
    read_contenders(doc, r);
    // Gets the whole result and not just r, because figures that are left out are noted beside the
    // record.
    if (result.error = read_figures(doc, result); !result.error.empty())
        return result;
    read_comparisons(doc, r);
    read_checks(doc, format, r);
    // Converted as one list: a single note that is not a string leaves the record with no notes.
    r.notes = member<std::vector<std::string>>(doc, "notes");
    read_hosts(doc, r);
    if (result.error = read_cells(doc, r); !result.error.empty())
        return result;
    read_tcp(doc, r);
    read_cells_at_once(doc, r);
    // Comes after the contenders, whose labels are needed to place format 1's bare messages.
    read_failures(doc, r);
    // Format 1 said a record's kind by its hosts and its contenders' points.
    r.kind = kind ? *kind : !r.hosts.empty() ? record_kind::matrix
        : !r.sweep_points.empty()            ? record_kind::sweep
                                             : record_kind::run;
    // error is empty here, but left_out may still name figures that are not in the record.
    return result;
}

