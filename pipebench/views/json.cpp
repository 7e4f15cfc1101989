/*
 * Writes a run as JSON by taking the document that record_document makes of the record and adding
 * the computed figures to it in place. Summaries are matched to their entries by position, so the
 * arrays in the document must keep the order of the record's own vectors. The analysis must also
 * have been made from this same record object, because its summaries point into the record's
 * vectors. Sweeps get their readings, and a matrix run further gets its cells, TCP labels and
 * at-once comparisons.
 */
#include "views/json.h"

#include "analysis/at_once_reading.h"
#include "analysis/matrix_reading.h"
#include "analysis/run_gate.h"
#include "measure/sweeps.h"
#include "views/sweep_view.h"

#include <nlohmann/json.hpp>

namespace {

using ordered = nlohmann::ordered_json;

// One end of the interval, or null where the summary has none, so that a reader finds the key
// either way. Both branches are wrapped in ordered because the conditional needs one common type.
ordered bound(const summary& s, bool low)
{
    return s.ci ? ordered(low ? s.ci->low : s.ci->high) : ordered(nullptr);
}

void add_gate_rows(ordered& doc, const run_record& record, const analysis& a)
{
    // An ordered_json object keeps its members in a vector, so adding a key to doc could move this
    // one. No other key goes into doc while the reference is in use.
    ordered& gate = doc["gate"];
    gate["rows"] = ordered::array();
    const run_gate g = judge_run(record, a);
    for (const gate_row& row : g.rows)
        gate["rows"].push_back({{"contender", row.contender}, {"name", row.name}, {"verdict", gate_word(row.verdict)},
            {"ratio", row.ratio}, {"ci_low", row.ci ? ordered(row.ci->low) : ordered(nullptr)},
            {"ci_high", row.ci ? ordered(row.ci->high) : ordered(nullptr)}});
    gate["catches_percent"] = g.catches_percent ? ordered(*g.catches_percent) : ordered(nullptr);
}

// Each summary beside its series, at the series' place in the record.
void add_figure_summaries(ordered& doc, const run_record& record, const analysis& a)
{
    for (const figure_summary& f : a.figures) {
        std::vector<std::size_t> outliers;
        // Rounds are counted from 0 in the summary and from 1 in the JSON: index 0 is written as
        // round 1.
        for (const std::size_t r : f.s.outliers)
            outliers.push_back(r + 1);
        // The summary's pointer less the start of record.figures is the series' index. A pointer
        // into a copy of the record would give a meaningless one.
        ordered& one = doc["figures"][static_cast<std::size_t>(f.fig - record.figures.data())];
        one["median"] = f.s.median;
        one["min"] = f.s.min;
        one["max"] = f.s.max;
        one["ci_low"] = bound(f.s, true);
        one["ci_high"] = bound(f.s, false);
        one["decimals"] = f.decimals;
        one["outlier_rounds"] = outliers;
    }
}

void add_ratio(ordered& one, const comparison_summary& c)
{
    one["ratio"] = c.s.median;
    one["ci_low"] = bound(c.s, true);
    one["ci_high"] = bound(c.s, false);
    one["verdict"] = verdict_words(c.v);
}

void add_comparison_summaries(ordered& doc, const run_record& record, const analysis& a)
{
    for (const comparison_summary& c : a.comparisons) {
        // The index comes from the pointer, as for the figures, so comparisons may be summarised
        // in a different order from the record's.
        ordered& one = doc["comparisons"][static_cast<std::size_t>(c.series - record.comparisons.data())];
        one["name"] = c.series->subject_name + " / " + c.series->baseline_name;
        add_ratio(one, c);
    }
}

void add_cell_summary(ordered& cell, const cell_summary& c)
{
    cell["state"] = cell_state_word(c.state);
    // A cell with no throughput gets no median, interval or unit keys at all, whereas a measured
    // cell without an interval gets its bounds as null.
    if (c.throughput) {
        cell["median"] = c.throughput->s.median;
        cell["ci_low"] = bound(c.throughput->s, true);
        cell["ci_high"] = bound(c.throughput->s, false);
        cell["unit"] = c.throughput->fig->unit;
    }
    // The link's ceiling over the same path and the cell's share of it.
    if (c.link_ceiling && c.share) {
        cell["link_ceiling"] = c.link_ceiling->s.median;
        cell["link_ceiling_ci_low"] = bound(c.link_ceiling->s, true);
        cell["link_ceiling_ci_high"] = bound(c.link_ceiling->s, false);
        cell["share_of_link"] = c.share->median;
        cell["share_of_link_ci_low"] = bound(*c.share, true);
        cell["share_of_link_ci_high"] = bound(*c.share, false);
        // The share is a fraction of the link's median, and one exactly at LINK_LIMITS_SHARE
        // counts as limited by the link.
        cell["limited_by"] = c.share->median >= LINK_LIMITS_SHARE ? "link" : "pair";
    }
    if (!c.why.empty())
        cell["why"] = c.why;
}

void add_cell_summaries(ordered& doc, const run_record& record, const analysis& a)
{
    // The summaries are paired with the record's cells by sender and receiver, not by position; k
    // then indexes the same cell in the document.
    for (const cell_summary& c : summarise_matrix(record, a).cells)
        for (std::size_t k = 0; k < record.cells.size(); ++k)
            if (record.cells[k].from == c.from && record.cells[k].to == c.to)
                add_cell_summary(doc["cells"][k], c);
}

// Each cell measured at once, beside the same cell measured alone.
void add_at_once(ordered& doc, const run_record& record, const analysis& a)
{
    for (std::size_t k = 0; k < record.alone_cells.size(); ++k) {
        const alone_cell& pair = record.alone_cells[k];
        // Both series must match, which makes the ratio that of the cell at once to the cell
        // alone. An entry with no such comparison gets no ratio keys.
        for (const comparison_summary& c : a.comparisons)
            if (c.series->subject == pair.at_once && c.series->baseline == pair.alone)
                add_ratio(doc["alone_cells"][k], c);
    }
    if (record.cells_at_once > 1 || !record.alone_cells.empty()) {
        const at_once_reading together = read_at_once(record, a);
        doc["at_once_lines"] = together.cells;
        doc["at_once_warning"] = together.warning ? ordered(*together.warning) : ordered(nullptr);
    }
}

} // namespace

std::string record_json(const run_record& record, const analysis& a)
{
    ordered doc = record_document(record);
    if (record.gate_percent > 0)
        add_gate_rows(doc, record, a);
    add_figure_summaries(doc, record, a);
    add_comparison_summaries(doc, record, a);
    if (record.kind == record_kind::sweep)
        doc["sweeps"] = sweeps_json(read_sweeps(record));
    doc["noise"] = a.noise;
    doc["intervals"] = a.intervals;
    // What follows is for matrix runs alone, so the other kinds are written out here.
    if (record.kind != record_kind::matrix)
        return record_text(doc);
    add_cell_summaries(doc, record, a);
    for (std::size_t k = 0; k < record.tcp.size(); ++k) {
        // A contender index past the end of the list gives an empty cell name instead of a read
        // out of bounds.
        const std::size_t contender = record.tcp[k].contender;
        doc["tcp"][k]["cell"] = contender < record.contenders.size() ? record.contenders[contender].label : "";
    }
    add_at_once(doc, record, a);
    return record_text(doc);
}
