#include "compare.h"

#include "analysis.h"
#include "output.h"
#include "units.h"
#include "views.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace {

// Every figure and comparison of a run, as name, unit and values.
std::vector<figure> series_of(const run_record& r)
{
    std::vector<figure> all = r.figures;
    for (const comparison_series& c : r.comparisons)
        all.push_back({NO_CONTENDER, quantity::unknown, role::whole, c.subject_name + " / " + c.baseline_name, "ratio",
            c.values});
    return all;
}

// A median with the digits its own run's noise supports.
std::string median_text(const summary& s, const std::string& unit)
{
    return fixed(s.median, decimals(unit, uncertainty(s)));
}

int ratio_decimals(const compared_row& row)
{
    if (!row.ci)
        return 2;
    return decimals_apart_from_one("ratio", decimals("ratio", (row.ci->high - row.ci->low) / 2), row.ci->low, row.ci->high);
}

std::string ratio_text(const compared_row& row)
{
    const int d = ratio_decimals(row);
    std::string text = fixed(row.ratio, d) + "x";
    if (row.ci)
        text += " (95% CI " + fixed(row.ci->low, d) + "-" + fixed(row.ci->high, d) + ")";
    return text;
}

std::string read_file(const std::string& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::strerror(errno);
        return "";
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        error = "read error";
    return text.str();
}

} // namespace

comparison_report compare_records(const std::vector<std::string>& files, const std::vector<run_record>& runs)
{
    comparison_report report{files, runs, {}, {}, {}};
    const auto property = [&](const std::string& what, auto value_of) {
        run_difference d{what, {}};
        for (const run_record& r : runs)
            d.values.push_back(value_of(r));
        if (std::all_of(d.values.begin(), d.values.end(), [&](const std::string& v) { return v == d.values.front(); }))
            report.alike.push_back(what + " " + d.values.front());
        else
            report.differences.push_back(std::move(d));
    };
    property("processor", [](const run_record& r) { return r.machine.processor; });
    property("processors", [](const run_record& r) { return std::to_string(r.machine.processors); });
    property("kernel", [](const run_record& r) { return r.machine.kernel; });
    property("pipe-max-size", [](const run_record& r) { return std::to_string(r.machine.pipe_max_size / 1024) + " KiB"; });
    property("autogroup", [](const run_record& r) {
        return std::string(r.machine.autogroup == 1 ? "on" : r.machine.autogroup == 0 ? "off" : "unknown");
    });
    property("placement", [](const run_record& r) { return r.placement; });
    property("counted rounds", [](const run_record& r) { return std::to_string(r.rounds); });
    property("pipefill and pipedrain", [](const run_record& r) { return "version " + r.version; });
    property("date", [](const run_record& r) { return r.date; });

    const std::vector<figure> base = series_of(runs.front());
    for (std::size_t i = 1; i < runs.size(); ++i) {
        compared_run run{files[i], {}, {}};
        const std::vector<figure> other = series_of(runs[i]);
        for (const figure& b : base) {
            const auto o = std::find_if(other.begin(), other.end(), [&](const figure& f) { return f.name == b.name; });
            if (o == other.end()) {
                run.notes.push_back(b.name + ": not in " + files[i]);
                continue;
            }
            if (b.values.empty() || o->values.empty()) {
                run.notes.push_back(b.name + ": no rounds to compare");
                continue;
            }
            if (median(b.values) == 0) {
                run.notes.push_back(b.name + ": 0 in the baseline, so no ratio");
                continue;
            }
            compared_row row{b.name, b.unit, b.what, summarize(b.values), summarize(o->values), 0, {}, {}};
            row.ratio = row.other.median / row.base.median;
            row.ci = bootstrap_ratio_of_medians(b.values, o->values);
            row.v = judge(row.ci);
            run.rows.push_back(std::move(row));
        }
        for (const figure& o : other)
            if (std::none_of(base.begin(), base.end(), [&](const figure& f) { return f.name == o.name; }))
                run.notes.push_back(o.name + ": not in the baseline " + files[0]);
        report.others.push_back(std::move(run));
    }
    return report;
}

document compare_document(const comparison_report& report)
{
    document doc;
    doc.blocks.push_back({block::kind::lines, "", {"baseline: " + report.files.front()}, {}});
    if (!report.differences.empty()) {
        table differs{{{"what differs"}}, {}};
        for (const std::string& f : report.files)
            differs.columns.push_back({f});
        for (const run_difference& d : report.differences) {
            std::vector<cell> row{{d.what}};
            for (const std::string& v : d.values)
                row.push_back({v});
            differs.rows.push_back(std::move(row));
        }
        doc.blocks.push_back({block::kind::grid, "what differs between the runs:", {}, std::move(differs)});
    }
    if (!report.alike.empty()) {
        std::string alike = "alike: ";
        for (std::size_t i = 0; i < report.alike.size(); ++i)
            alike += (i ? "; " : "") + report.alike[i];
        doc.blocks.push_back({block::kind::lines, "", {alike}, {}});
    }
    doc.data.columns = {{"run", false, {"run"}}, {"figure", false, {"figure"}}, {"unit", false, {"unit"}},
        {"baseline", true, {"baseline"}}, {"this run", true, {"this_run"}}, {"ratio", true, {"ratio"}},
        {"95% CI", true, {"ci_low", "ci_high"}}, {"verdict", false, {"verdict"}}};
    for (const compared_run& run : report.others) {
        table rows{{{"figure"}, {"unit"}, {"baseline", true}, {"this run", true}, {"ratio (95% CI)", true}, {"verdict"}},
            {}};
        for (const compared_row& row : run.rows) {
            const std::string base = median_text(row.base, row.unit);
            const std::string other = median_text(row.other, row.unit);
            const std::string verdict = verdict_for_unit(row.v, row.unit);
            rows.rows.push_back({{row.name}, {row.unit}, {base}, {other}, {ratio_text(row)}, {verdict}});
            const int d = ratio_decimals(row);
            const cell ci = row.ci ? cell{"", {fixed(row.ci->low, d), fixed(row.ci->high, d)}} : cell{"", {"", ""}};
            doc.data.rows.push_back(
                {{run.file}, {row.name}, {row.unit}, {base}, {other}, {fixed(row.ratio, d)}, ci, {verdict}});
        }
        doc.blocks.push_back({block::kind::grid, run.file + " against the baseline:", {}, std::move(rows)});
        std::vector<std::string> left_out;
        for (const std::string& note : run.notes)
            left_out.push_back("left out: " + note);
        if (!left_out.empty())
            doc.blocks.push_back({block::kind::list, "", left_out, {}});
    }
    return doc;
}

std::string compare_json(const comparison_report& report)
{
    using json = nlohmann::ordered_json;
    json doc;
    doc["program"] = "pipebench compare";
    doc["baseline"] = report.files.front();
    doc["differences"] = json::array();
    for (const run_difference& d : report.differences)
        doc["differences"].push_back({{"what", d.what}, {"values", d.values}});
    doc["alike"] = report.alike;
    doc["runs"] = json::array();
    for (const compared_run& run : report.others) {
        json rows = json::array();
        for (const compared_row& row : run.rows)
            rows.push_back({{"name", row.name}, {"unit", row.unit}, {"baseline_median", row.base.median},
                {"median", row.other.median}, {"ratio", row.ratio},
                {"ci_low", row.ci ? json(row.ci->low) : json(nullptr)},
                {"ci_high", row.ci ? json(row.ci->high) : json(nullptr)},
                {"verdict", verdict_for_unit(row.v, row.unit)}});
        doc["runs"].push_back({{"file", run.file}, {"rows", rows}, {"left_out", run.notes}});
    }
    return doc.dump(2) + "\n";
}

std::string compare_svg(const comparison_report& report)
{
    const auto is_throughput = [](const figure& f) {
        return f.who == role::whole && (f.what == quantity::throughput || f.what == quantity::total_throughput);
    };
    // Each carrier in the baseline, with every run's summary of it.
    std::vector<std::pair<std::string, std::vector<std::optional<summary>>>> groups;
    double top = 0;
    for (const figure& f : report.runs.front().figures) {
        if (!is_throughput(f))
            continue;
        std::vector<std::optional<summary>> per_run;
        for (const run_record& r : report.runs) {
            const figure* mine = r.find(f.name);
            per_run.push_back(mine && !mine->values.empty() ? std::optional<summary>(summarize(mine->values))
                                                            : std::nullopt);
            if (per_run.back())
                top = std::max(top, per_run.back()->max);
        }
        const std::size_t c = f.contender;
        const run_record& base = report.runs.front();
        groups.emplace_back(c < base.contenders.size() ? base.contenders[c].label : f.name, per_run);
    }
    static const char* const colours[] = {"#7f8c8d", "#2e86c1", "#e67e22", "#27ae60", "#8e44ad", "#c0392b"};
    const int runs = static_cast<int>(report.runs.size());
    const int bar_h = 14;
    const int group_h = bar_h * runs + 12;
    const int label_w = 300;
    const int plot_w = 440;
    const int head = 50 + 18 * runs;
    const int width = label_w + plot_w + 60;
    const int height = head + group_h * static_cast<int>(groups.size()) + 30;
    const double scale_max = top > 0 ? top * 1.1 : 1;
    const auto x_of = [&](double v) { return fixed(label_w + plot_w * v / scale_max, 1); };

    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\""
        + std::to_string(width) + "\" height=\"" + std::to_string(height) + "\" font-family=\"sans-serif\" font-size=\"12\">\n"
        + "<title>pipebench compare: throughput of each carrier, run by run</title>\n"
        + "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        + "<text x=\"12\" y=\"22\" font-size=\"15\" font-weight=\"bold\">Throughput, GB/s (median; whiskers: min to max)</text>\n";
    for (int i = 0; i < runs; ++i) {
        const run_record& r = report.runs[static_cast<std::size_t>(i)];
        const std::string y = std::to_string(40 + 18 * i);
        svg += "<rect x=\"12\" y=\"" + std::to_string(30 + 18 * i) + "\" width=\"12\" height=\"12\" fill=\""
            + colours[i % 6] + "\"/><text x=\"30\" y=\"" + y + "\">"
            + xml_escape(report.files[static_cast<std::size_t>(i)] + (i == 0 ? " (baseline)" : "") + ": Linux "
                + r.machine.kernel + ", " + r.machine.processor + ", " + r.date)
            + "</text>\n";
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const int y0 = head + group_h * static_cast<int>(g);
        svg += "<text x=\"" + std::to_string(label_w - 8) + "\" y=\"" + std::to_string(y0 + group_h / 2 + 4)
            + "\" text-anchor=\"end\">" + xml_escape(groups[g].first) + "</text>\n";
        for (int i = 0; i < runs; ++i) {
            const auto& s = groups[g].second[static_cast<std::size_t>(i)];
            if (!s)
                continue;
            const int y = y0 + bar_h * i;
            const std::string mid = std::to_string(y + bar_h / 2);
            svg += "<rect x=\"" + std::to_string(label_w) + "\" y=\"" + std::to_string(y + 1) + "\" width=\""
                + fixed(plot_w * s->median / scale_max, 1) + "\" height=\"" + std::to_string(bar_h - 2) + "\" fill=\""
                + colours[i % 6] + "\"/>\n";
            svg += "<line x1=\"" + x_of(s->min) + "\" y1=\"" + mid + "\" x2=\"" + x_of(s->max) + "\" y2=\"" + mid
                + "\" stroke=\"black\"/>\n";
        }
    }
    return svg + "</svg>\n";
}

int compare_runs(const options& opt)
{
    std::vector<run_record> runs;
    std::vector<std::vector<std::string>> left_out;
    for (const std::string& file : opt.files) {
        std::string error;
        const std::string text = read_file(file, error);
        if (error.empty()) {
            read_result read = parse_record(text);
            error = read.error;
            runs.push_back(std::move(read.record));
            left_out.emplace_back();
            for (const std::string& why : read.left_out)
                left_out.back().push_back(why + " in " + file);
        }
        if (!error.empty()) {
            std::fprintf(stderr, "pipebench: compare: %s: %s\n", file.c_str(), error.c_str());
            return 1;
        }
    }
    comparison_report report = compare_records(opt.files, runs);
    // What the baseline lacks touches every run; what another lacks, only its own.
    for (std::size_t i = 0; i < report.others.size(); ++i) {
        std::vector<std::string>& notes = report.others[i].notes;
        notes.insert(notes.end(), left_out.front().begin(), left_out.front().end());
        notes.insert(notes.end(), left_out[i + 1].begin(), left_out[i + 1].end());
    }
    std::vector<view_out> views;
    if (!opt.json_file.empty())
        views.push_back({opt.json_file, compare_json(report)});
    if (!opt.svg_file.empty())
        views.push_back({opt.svg_file, compare_svg(report)});
    views.push_back({"", form_of(opt.form).render(compare_document(report))});
    const std::vector<std::string> failed = write_views(views);
    for (const std::string& why : failed)
        std::fprintf(stderr, "pipebench: %s\n", why.c_str());
    return failed.empty() ? 0 : 1;
}
