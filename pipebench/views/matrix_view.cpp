/*
 * Presents a matrix run, throughput from each host to each other host, in two forms:
 * matrix_document builds blocks of text and a data table, and matrix_svg draws a heat map with a
 * key and a caption. Both start from summarise_matrix and look cells up by sender and receiver
 * through cell_at. They share the wording of hosts, blame and shares, so that the text and the
 * chart agree. In the chart the sizes are settled first, then the colour range, then the cells,
 * since each step uses the one before.
 */
#include "views/matrix_view.h"

#include "analysis/run_analysis.h"
#include "analysis/at_once_reading.h"
#include "analysis/matrix_reading.h"
#include "model/units.h"
#include "views/captions.h"
#include "views/svg.h"

#include <algorithm>
#include <cmath>

namespace {

std::string median_and_interval(const figure_summary& f)
{
    const std::string median = fixed(f.s.median, f.decimals);
    if (!f.s.ci)
        return median;
    return median + " (" + interval_text(*f.s.ci, f.decimals) + ")";
}

// A linear search that gives null where the summary holds no such pair. The pointer is into m, so
// it is good only while m lives and its cells are not changed.
const cell_summary* cell_at(const matrix_summary& m, std::size_t from, std::size_t to)
{
    for (const cell_summary& c : m.cells)
        if (c.from == from && c.to == to)
            return &c;
    return nullptr;
}

// The share of the link's ceiling as a cell shows it: "45%".
std::string share_text(const cell_summary& c)
{
    // The share is kept as a fraction: 0.453 at one decimal reads "45.3%". The data table writes
    // the fraction itself with two more decimals, 0.453, which is the same precision.
    return c.share ? fixed(100 * c.share->median, c.share_decimals) + "%" : "";
}

// Numbers are shown only for a cell that is ok and has a throughput. Any other cell shows its
// state's word, and a pair the summary lacks shows nothing.
std::string cell_text(const cell_summary* c)
{
    if (!c)
        return "";
    if (c->state == cell_state::ok && c->throughput)
        return median_and_interval(*c->throughput) + (c->share ? " " + share_text(*c) : "");
    return cell_state_word(c->state);
}

// What the blame says, in the text and the heat map alike: the hosts found
// slow, or why none is named.
std::vector<std::string> blame_lines(const matrix_summary& m, std::size_t hosts)
{
    if (!m.blame.empty())
        return m.blame;
    // Reached only when the summary names no host. Below three hosts the reason given is the
    // count, from three up it is that no host stood out.
    return {hosts < 3 ? "which host is to blame takes three hosts or more"
                      : "no host is slower than the others by the cells' intervals"};
}

// The sign is written by hand so that a clock ahead shows its "+" too, and fabs keeps a minus from
// appearing twice. An offset of 0 reads "+0.000 s".
std::string offset_text(double s)
{
    return (s < 0 ? "-" : "+") + fixed(std::fabs(s), 3) + " s";
}

} // namespace

std::string host_line(const host_info& h)
{
    // For a host that is not ok, the line stops at its state and the reason, and none of its
    // machine facts are used.
    if (h.state != host_state::ok)
        return h.name + ": " + host_state_word(h.state) + ": " + h.why;
    const machine_info& m = h.machine;
    // The address is given only where it differs from the name. The pipe size is divided down to
    // KiB, so 1048576 reads as 1024 KiB.
    return h.name + (h.address == h.name ? "" : " (" + h.address + ")") + ": " + m.processor + ", " + std::to_string(m.processors) + " processors, Linux "
        + m.kernel + ", pipe-max-size " + std::to_string(m.pipe_max_size / 1024) + " KiB; " + h.version
        + "; clock " + offset_text(h.clock_offset_s) + " from this machine's";
}

// Blocks are shown in the order they are pushed here: this machine and the run, the hosts, the
// grid, a warning if there is one, then the closing lists. The data table is filled apart from
// them, with a row for each summarised cell.
document matrix_document(const run_record& record, const analysis& a)
{
    const matrix_summary m = summarise_matrix(record, a);
    const std::size_t n = record.hosts.size();
    const std::string unit = info(quantity::throughput).unit;
    document doc;
    doc.blocks.push_back({block::kind::lines, "", {"from this machine: " + machine_line(record), run_line(record)}, {}});
    // matrix_caption carries these same two lines, so the HTML page, which skips blocks marked
    // this way, does not say them twice. The flag goes on the block just pushed, so this has to
    // come before the next push.
    doc.blocks.back().told_by_chart = true;

    std::vector<std::string> hosts;
    for (const host_info& h : record.hosts)
        hosts.push_back(host_line(h));
    doc.blocks.push_back({block::kind::list, "hosts:", hosts, {}});

    // Senders in rows, receivers in columns.
    table grid;
    grid.columns.push_back({"from \\ to"});
    for (const host_info& h : record.hosts)
        grid.columns.push_back({h.name, true});
    for (std::size_t from = 0; from < n; ++from) {
        std::vector<cell> row{{record.hosts[from].name}};
        // Each row has n + 1 cells, the sender's name and then one a receiver, to match the
        // columns above. The diagonal is a dash, as a host does not send to itself.
        for (std::size_t to = 0; to < n; ++to)
            row.push_back({from == to ? "-" : cell_text(cell_at(m, from, to))});
        grid.rows.push_back(std::move(row));
    }
    // The caption mentions the link's ceiling only if at least one cell has a share to show.
    const bool ceilings = std::any_of(m.cells.begin(), m.cells.end(), [](const cell_summary& c) { return c.share.has_value(); });
    doc.blocks.push_back({block::kind::grid,
        "throughput, " + unit + ": median (95% CI)" + (ceilings ? " and % of the link's ceiling" : "")
            + ", from each sender (row) to each receiver (column):",
        {}, std::move(grid)});
    // Beside the grid: whether its cells at once cost each other.
    const at_once_reading together = read_at_once(record, a);
    if (together.warning)
        doc.blocks.push_back({block::kind::lines, "", {"at once: " + *together.warning}, {}});

    // The rows below must add their cells in this column order. The interval is one column with
    // two keys, ci_low and ci_high, so its cell carries a pair of texts in place of one.
    doc.data = {{{"from", false, {"from"}}, {"to", false, {"to"}}, {"state", false, {"state"}},
                    {"median", true, {"median"}}, {"95% CI", true, {"ci_low", "ci_high"}}, {"unit", false, {"unit"}},
                    {"rounds", true, {"rounds"}}, {"link ceiling", true, {"link_ceiling"}},
                    {"share of it", true, {"share_of_link"}}, {"why", false, {"why"}}},
        {}};
    for (const cell_summary& c : m.cells) {
        std::vector<cell> row{{record.hosts[c.from].name}, {record.hosts[c.to].name}, {cell_state_word(c.state)}};
        if (c.throughput) {
            const figure_summary& f = *c.throughput;
            row.push_back({fixed(f.s.median, f.decimals)});
            // Without an interval the pair is still there, as two empty texts, one for each key of
            // the column.
            row.push_back(f.s.ci ? cell{"", {fixed(f.s.ci->low, f.decimals), fixed(f.s.ci->high, f.decimals)}}
                                 : cell{"", {"", ""}});
            row.push_back({unit});
            row.push_back({std::to_string(f.s.n)});
        } else {
            // Four blanks stand for median, interval, unit and rounds. Fewer would move the link
            // ceiling, the share and the reason under the wrong headings.
            row.insert(row.end(), {{""}, {"", {"", ""}}, {""}, {""}});
        }
        row.push_back({c.link_ceiling ? fixed(c.link_ceiling->s.median, c.link_ceiling->decimals) : ""});
        row.push_back({c.share ? fixed(c.share->median, c.share_decimals + 2) : ""});
        row.push_back({c.why});
        doc.data.rows.push_back(std::move(row));
    }

    std::vector<std::string> unmeasured;
    for (const cell_summary& c : m.cells) {
        // A failed or timed-out cell is listed by its reason alone, while one that is not exact
        // gets the names of its hosts put in front.
        if (c.state == cell_state::failed || c.state == cell_state::timeout)
            unmeasured.push_back(c.why);
        else if (c.state == cell_state::not_exact)
            unmeasured.push_back(cell_label(record.hosts[c.from].name, record.hosts[c.to].name) + ": not exact: " + c.why);
    }
    end_with_lists(doc,
        {{"each way:", m.asymmetry}, {"blame:", blame_lines(m, n)}, {"link or pair:", m.limits},
            {"at once and alone:", together.cells}, {"failed:", unmeasured}, {"notes:", record.notes}},
        a);
    return doc;
}

namespace {

// The colours' key: light to deep from the slowest cell to the fastest, the
// hatch of a cell not measured, and the grey of a host to itself.
// What the grid's caption says: who is to blame, what limits, the hosts, this
// machine and the rounds.
std::vector<std::string> matrix_caption(const run_record& record, const analysis& a, const matrix_summary& m)
{
    std::vector<std::string> paragraphs = blame_lines(m, record.hosts.size());
    paragraphs.insert(paragraphs.end(), m.limits.begin(), m.limits.end());
    // The reading is a temporary, so its warning is copied out here before it is used.
    if (const auto warning = read_at_once(record, a).warning)
        paragraphs.push_back("at once: " + *warning);
    for (const host_info& h : record.hosts)
        paragraphs.push_back(host_line(h));
    paragraphs.push_back("from this machine: " + machine_line(record));
    paragraphs.push_back(run_line(record));
    return paragraphs;
}

// The slowest and the fastest cell measured; false where none was.
bool cells_range(const matrix_summary& m, double& low, double& top)
{
    // The first measured cell sets both ends and later ones widen them. Where none is measured,
    // low and top are left as the caller set them.
    bool any = false;
    for (const cell_summary& c : m.cells)
        if (c.throughput) {
            top = any ? std::max(top, c.throughput->s.median) : c.throughput->s.median;
            low = any ? std::min(low, c.throughput->s.median) : c.throughput->s.median;
            any = true;
        }
    return any;
}

// The key in one row: the gradient bar with its end values beneath, the hatched box, then the grey
// box. The hatch is the pattern "unmeasured" that matrix_svg defines, so this fragment has to go
// into the same SVG document.
std::string shades_key(const std::string& lightest, const std::string& deepest, bool any, double low, double top,
    int key_x, int key_y)
{
    const int key_w = 240;
    std::string svg = "<defs><linearGradient id=\"shades\"><stop offset=\"0\" stop-color=\"" + lightest
        + "\"/><stop offset=\"1\" stop-color=\"" + deepest + "\"/></linearGradient></defs>\n";
    svg += svg_text(key_x - 10, key_y + 10, "colour: median, " + std::string(info(quantity::throughput).unit),
        "text-anchor=\"end\" font-size=\"11\" fill=\"#333\"");
    svg += "<rect x=\"" + std::to_string(key_x) + "\" y=\"" + std::to_string(key_y) + "\" width=\""
        + std::to_string(key_w) + "\" height=\"12\" fill=\"url(#shades)\"/>\n";
    // Two decimals below 10 and one from there on: 0.66 stays "0.66", and 12.34 becomes "12.3".
    const auto end_text = [](double v) { return fixed(v, v < 10 ? 2 : 1); };
    svg += svg_text(key_x, key_y + 26, any ? end_text(low) + " (slowest cell)" : "none measured",
        "font-size=\"11\" fill=\"#333\"");
    svg += svg_text(key_x + key_w, key_y + 26, any ? end_text(top) + " (fastest)" : "",
        "text-anchor=\"end\" font-size=\"11\" fill=\"#333\"");
    svg += "<rect x=\"" + std::to_string(key_x + key_w + 30) + "\" y=\"" + std::to_string(key_y)
        + "\" width=\"24\" height=\"12\" fill=\"url(#unmeasured)\"/>\n";
    svg += svg_text(key_x + key_w + 60, key_y + 10, "not measured", "font-size=\"11\" fill=\"#333\"");
    svg += "<rect x=\"" + std::to_string(key_x + key_w + 160) + "\" y=\"" + std::to_string(key_y)
        + "\" width=\"24\" height=\"12\" fill=\"#888\"/>\n";
    svg += svg_text(key_x + key_w + 190, key_y + 10, "a host to itself", "font-size=\"11\" fill=\"#333\"");
    return svg;
}

} // namespace

std::string matrix_svg(const run_record& record, const analysis& a)
{
    const matrix_summary m = summarise_matrix(record, a);
    const int n = static_cast<int>(record.hosts.size());
    const int label_w = 170;
    const int cell_w = 150;
    const int cell_h = 56;
    const int head = 78;
    const std::vector<std::string> paragraphs = matrix_caption(record, a, m);
    // Two hosts would need only 170 + 300 + 30 = 500, but the key's last label starts at 170 + 240
    // + 190 = 600, hence the floor of 760. Four hosts pass it with 800.
    const int width = std::max(label_w + cell_w * n + 30, 760);
    // The caption is wrapped before anything is drawn, because the height of the picture depends
    // on its lines. Taking 24 off the width leaves a margin of 12 at each side, and 12 is the x it
    // is drawn at.
    const caption_lines below = caption(paragraphs, width - 24, 13);
    const int grid_bottom = head + cell_h * n;
    const int legend_h = 40; // the colours' key under the grid
    // With three hosts the grid ends at 78 + 3 * 56 = 246, so the picture is 246 + 36 + 40 = 322
    // high plus the caption, which is drawn from 316.
    const int height = grid_bottom + 36 + legend_h + below.height();

    // The colours span the cells' own range, slowest to fastest, so that cells
    // of 0.66 and 0.75 GB/s read apart; the key says the range.
    double top = 0;
    // Both ends stay 0 if no cell was measured, and depth then takes its branch for an empty
    // range.
    double low = 0;
    const bool any = cells_range(m, low, top);
    // Where a value lies in the range, from 0 to 1: with cells from 0.66 to 0.75, 0.70 gives 0.04
    // / 0.09, about 0.44. If the ends are equal, as with a single measured cell, the answer is 1,
    // which avoids dividing by zero.
    const auto depth = [&](double v) { return top > low ? std::clamp((v - low) / (top - low), 0.0, 1.0) : 1.0; };
    // Light for the slowest cell, deep blue for the fastest.
    const auto shade = [&](double v) {
        const double f = depth(v);
        // Mixes one colour channel in a straight line between its two ends. Halfway, red goes from
        // 253 towards 31 and lands on 142, and the whole colour is #8ea8bf.
        const auto mix = [&](int light, int deep) { return static_cast<int>(std::lround(light + (deep - light) * f)); };
        // Room for '#', six hex digits and the closing null. The clamp in depth keeps each channel
        // between its two ends, so none needs a third digit.
        char colour[8];
        std::snprintf(colour, sizeof colour, "#%02x%02x%02x", mix(0xfd, 0x1f), mix(0xf0, 0x5f), mix(0xd5, 0xa8));
        return std::string(colour);
    };

    // The hatch is defined once and referred to by its id, both by the cells without a figure and
    // by the key.
    std::string svg = "<defs><pattern id=\"unmeasured\" width=\"8\" height=\"8\" patternUnits=\"userSpaceOnUse\">"
                      "<rect width=\"8\" height=\"8\" fill=\"#eee\"/><path d=\"M0,8 L8,0\" stroke=\"#bbb\"/></pattern></defs>\n";
    svg += svg_text(12, 24,
        "Throughput, " + std::string(info(quantity::throughput).unit) + ": median and 95% CI, sender (row) to receiver (column)",
        "font-size=\"16\" font-weight=\"bold\"");
    for (int to = 0; to < n; ++to)
        svg += svg_text(label_w + cell_w * to + cell_w / 2, head - 10, record.hosts[static_cast<std::size_t>(to)].name,
            "text-anchor=\"middle\" font-weight=\"bold\"");
    svg += svg_text(label_w + cell_w * n / 2, head - 30, "to", "text-anchor=\"middle\" fill=\"#555\"");
    for (int from = 0; from < n; ++from) {
        const int y = head + cell_h * from;
        svg += svg_text(label_w - 10, y + cell_h / 2 + 5, record.hosts[static_cast<std::size_t>(from)].name + " \u2192",
            "text-anchor=\"end\" font-weight=\"bold\"");
        for (int to = 0; to < n; ++to) {
            const int x = label_w + cell_w * to;
            // The tag is left open at its fill attribute, and each branch below closes it with its
            // own colour or pattern.
            const std::string box = "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\""
                + std::to_string(cell_w) + "\" height=\"" + std::to_string(cell_h) + "\" stroke=\"white\" stroke-width=\"2\" fill=\"";
            const double mid_x = x + cell_w / 2.0;
            if (from == to) {
                svg += box + "#888\"/>\n";
                continue;
            }
            const cell_summary* c = cell_at(m, static_cast<std::size_t>(from), static_cast<std::size_t>(to));
            if (c && c->state == cell_state::ok && c->throughput) {
                const figure_summary& f = *c->throughput;
                // White ink on the deeper shades, dark on the lighter ones. In a range of 0.66 to
                // 0.75, a cell of 0.72 has depth 0.67 and gets white, one of 0.70 has 0.44 and
                // gets dark.
                const bool deep = any && depth(f.s.median) > 0.55;
                const std::string ink = deep ? "white" : "#222";
                svg += box + shade(f.s.median) + "\"/>\n";
                svg += svg_text(mid_x, y + 24, fixed(f.s.median, f.decimals),
                    "text-anchor=\"middle\" font-size=\"16\" fill=\"" + ink + "\"");
                // The smaller line holds the interval, the share of the link, or both with a comma
                // between, and is left out if the cell has neither.
                std::string under = f.s.ci ? interval_text(*f.s.ci, f.decimals) : "";
                if (c->share)
                    under += (under.empty() ? "" : ", ") + share_text(*c) + " of link";
                if (!under.empty())
                    svg += svg_text(mid_x, y + 43, under, "text-anchor=\"middle\" font-size=\"11\" fill=\"" + ink + "\"");
            } else {
                // Not measured: hatched, never a colour that could read as slow.
                svg += box + "url(#unmeasured)\"/>\n";
                // The state's word tells why the cell has no colour; a pair missing from the
                // summary is hatched with no word.
                svg += svg_text(mid_x, y + cell_h / 2 + 5, c ? cell_state_word(c->state) : "",
                    "text-anchor=\"middle\" fill=\"#a00\" font-style=\"italic\"");
            }
        }
    }
    // shade(0) gives the lightest colour because depth clamps values below the slowest cell to 0.
    // When the range is empty both calls give the deepest colour, so the bar is one plain shade,
    // the same as that of the cells.
    svg += shades_key(shade(0), shade(top), any, low, top, label_w, grid_bottom + 14);
    // Drawn below the key, at an offset that has to stay in step with the sum that makes up
    // height.
    svg += draw_caption(below, 12, grid_bottom + 30 + legend_h);
    return svg_document(width, height, "pipebench matrix: throughput from each host to each other host", svg);
}
