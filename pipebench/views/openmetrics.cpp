#include "views/openmetrics.h"

#include <charconv>
#include <ctime>
#include <optional>
#include <vector>

namespace {

// A value as the format reads it back: the shortest text of the same double.
std::string number(double v)
{
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, v);
    return error == std::errc{} ? std::string(text, end) : "NaN";
}

// Where a contender ran: its hosts, for a matrix's cell.
struct placed {
    std::string carrier;
    std::string from;
    std::string to;
};

std::vector<placed> places_of(const run_record& record)
{
    std::vector<placed> places(record.contenders.size());
    for (std::size_t i = 0; i < record.contenders.size(); ++i)
        places[i].carrier = record.contenders[i].label;
    if (record.kind != record_kind::matrix)
        return places;
    for (const matrix_cell& c : record.cells)
        for (const std::size_t contender : {c.contender, c.link_ceiling})
            if (contender < places.size())
                places[contender] = {"TCP", record.hosts.at(c.from).name, record.hosts.at(c.to).name};
    return places;
}

// "2026-12-24T09:00:00Z" as seconds since the epoch, if it is one.
std::optional<long long> epoch_seconds(const std::string& date)
{
    std::tm t{};
    const char* end = strptime(date.c_str(), "%Y-%m-%dT%H:%M:%SZ", &t);
    if (!end || *end != '\0')
        return std::nullopt;
    return static_cast<long long>(timegm(&t));
}

} // namespace

std::string label_value(const std::string& text)
{
    std::string quoted;
    for (const char c : text) {
        if (c == '\\')
            quoted += "\\\\";
        else if (c == '"')
            quoted += "\\\"";
        else if (c == '\n')
            quoted += "\\n";
        else
            quoted += c;
    }
    return quoted;
}

std::string openmetrics_text(const run_record& record, const analysis& a)
{
    const std::vector<placed> places = places_of(record);
    const std::string host = record.machine.name;
    const auto labels = [&](const figure& f) {
        std::string what = info(f.what).name;
        if (f.who != role::whole)
            what.insert(0, f.who == role::writer ? "writer " : "reader ");
        const placed where = f.contender < places.size() ? places[f.contender] : placed{};
        const std::string contender = f.contender < record.contenders.size() ? record.contenders[f.contender].label : f.name;
        std::string text = "figure=\"" + label_value(what) + "\",unit=\"" + label_value(f.unit) + "\",contender=\""
            + label_value(contender) + "\",carrier=\"" + label_value(where.carrier) + "\",host=\"" + label_value(host)
            + "\"";
        if (!where.from.empty())
            text += ",from=\"" + label_value(where.from) + "\",to=\"" + label_value(where.to) + "\"";
        return "{" + text + "}";
    };
    // Each family's samples together, after its HELP and TYPE.
    const struct {
        const char* name;
        const char* help;
        std::optional<double> (*value)(const summary& s);
    } families[] = {
        {"pipebench_figure_median", "A figure's median over the run's counted rounds, in its unit.",
            [](const summary& s) { return std::optional<double>(s.median); }},
        {"pipebench_figure_ci_low", "The low end of the 95% interval of a figure's median, in its unit.",
            [](const summary& s) { return s.ci ? std::optional<double>(s.ci->low) : std::nullopt; }},
        {"pipebench_figure_ci_high", "The high end of the 95% interval of a figure's median, in its unit.",
            [](const summary& s) { return s.ci ? std::optional<double>(s.ci->high) : std::nullopt; }},
    };
    std::string text;
    for (const auto& family : families) {
        text += std::string("# HELP ") + family.name + " " + family.help + "\n";
        text += std::string("# TYPE ") + family.name + " gauge\n";
        for (const figure_summary& f : a.figures)
            if (const auto v = family.value(f.s))
                text += family.name + labels(*f.fig) + " " + number(*v) + "\n";
    }
    const std::string run_labels = "{kind=\"" + std::string(record_kind_word(record.kind)) + "\",host=\"" + label_value(host) + "\"}";
    text += "# HELP pipebench_run_rounds The rounds the run counted.\n# TYPE pipebench_run_rounds gauge\n";
    text += "pipebench_run_rounds" + run_labels + " " + std::to_string(record.rounds) + "\n";
    if (const auto when = epoch_seconds(record.date)) {
        text += "# HELP pipebench_run_timestamp_seconds When the run began, in seconds since 1970 (UTC).\n"
                "# TYPE pipebench_run_timestamp_seconds gauge\n";
        text += "pipebench_run_timestamp_seconds" + run_labels + " " + std::to_string(*when) + "\n";
    }
    return text;
}
