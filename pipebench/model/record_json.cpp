/*
 * Turns a run_record into an ordered JSON document, and a document into the text that is saved.
 * record_document adds the facts one after another, and ordered_json keeps that order. Small
 * helpers turn enums into words and NO_CONTENDER into null. Contenders, figures and comparisons
 * are pushed in the record's own order, so a place in the array is the same place in the record,
 * and the contender numbers written elsewhere count on that. A matrix gets further arrays at the
 * end; other kinds return before them.
 */
#include "model/record_json.h"

namespace {

// Any role but writer and reader is written as "whole". role_from_key turns these words back, so
// the two must change together.
const char* role_key(role who)
{
    return who == role::writer ? "writer" : who == role::reader ? "reader" : "whole";
}

// Used for the record's own machine and for each host of a matrix, so both have the same keys and
// machine_from can read either.
nlohmann::ordered_json machine_json(const machine_info& m)
{
    using ordered = nlohmann::ordered_json;
    // autogroup has three states in one number: below 0 is written as null, 1 as true, and
    // anything else as false. machine_from turns null back into -1.
    return {{"name", m.name}, {"processor", m.processor}, {"processors", m.processors}, {"kernel", m.kernel},
        {"pipe_max_size", m.pipe_max_size}, {"autogroup", m.autogroup < 0 ? ordered(nullptr) : ordered(m.autogroup == 1)}};
}

} // namespace

// dump throws on a string that is not valid UTF-8, so text from outside must be valid before it
// goes into the document.
std::string record_text(const nlohmann::ordered_json& document)
{
    return document.dump(2) + "\n";
}

nlohmann::ordered_json record_document(const run_record& record)
{
    using ordered = nlohmann::ordered_json;
    // The sentinel goes out as null, not as a huge number; contender_index reads anything that is
    // not an integer back as NO_CONTENDER.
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
    // Only where a signal came: a member a reader of format 2 passes over, as
    // it passed over the same fact in ended_by's words.
    if (!record.interrupted_by.empty())
        doc["interrupted_by"] = record.interrupted_by;
    doc["baseline_contender"] = record.baseline_contender;
    // No gate, none: percent 0 would read as a gate that passes everything.
    if (record.gate_percent > 0)
        doc["gate"] = {{"percent", record.gate_percent}, {"only", record.gate_only}};
    doc["contenders"] = ordered::array();
    // Counted by index because point_of finds a sweep point by its contender's place.
    for (std::size_t i = 0; i < record.contenders.size(); ++i) {
        const contender_info& c = record.contenders[i];
        ordered one{{"label", c.label}, {"baseline_name", c.baseline_name}, {"writer_name", c.writer_name},
            {"reader_name", c.reader_name}, {"yardstick", c.yardstick}, {"beside", c.beside}};
        // Contenders that are no sweep point lack both members, and read_contenders then adds no
        // point for them.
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
    // A cell holds places in hosts but is written with host names, which host_index looks up
    // again. at() throws on a place beyond hosts, so no wrong name is written.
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
    // at_once is written under "contender" and alone under "alone_contender"; read_cells_at_once
    // relies on these keys to put each back in its field.
    for (const alone_cell& c : record.alone_cells)
        doc["alone_cells"].push_back({{"contender", index(c.at_once)}, {"alone_contender", index(c.alone)}});
    return doc;
}
