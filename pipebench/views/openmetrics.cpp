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

// Where a contender ran: its hosts, for a matrix's cell. (A carrier label
// would only repeat the contender's: the record names a contender by what
// carries it, "FIFO", "TCP loopback", and a matrix's every cell is TCP.)
struct placed {
    std::string from;
    std::string to;
};

std::vector<placed> places_of(const run_record& record)
{
    std::vector<placed> places(record.contenders.size());
    if (record.kind != record_kind::matrix)
        return places;
    for (const matrix_cell& c : record.cells)
        for (const std::size_t contender : {c.contender, c.link_ceiling})
            if (contender < places.size())
                places[contender] = {record.hosts.at(c.from).name, record.hosts.at(c.to).name};
    return places;
}

// The name of the file the run wrote its figures to, as its command line
// gave it, without its directory; "" if none. Two files of one textfile
// directory have two names: with it, their samples never share a label set,
// which the node exporter would serve once, from one file, saying nothing.
std::string file_label(const std::vector<std::string>& command_line)
{
    const std::string option = "--openmetrics";
    std::string path;
    for (std::size_t i = 1; i < command_line.size(); ++i) {
        const std::string& w = command_line[i];
        if (w == "--")
            break;
        if (w == option && i + 1 < command_line.size())
            path = command_line[++i];
        else if (w.rfind(option + "=", 0) == 0)
            path = w.substr(option.size() + 1);
    }
    return path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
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

// The length of the well-formed UTF-8 sequence at text[at], 0 if there is none.
std::size_t utf8_length(const std::string& text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    const std::size_t n = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3 : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
    if (n == 0 || at + n > text.size())
        return 0;
    for (std::size_t i = 1; i < n; ++i)
        if ((byte(at + i) & 0xc0) != 0x80)
            return 0;
    // No overlong form, no surrogate, nothing past U+10FFFF.
    const unsigned char second = byte(at + 1);
    if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second > 0x9f) || (lead == 0xf0 && second < 0x90)
        || (lead == 0xf4 && second > 0x8f))
        return 0;
    return n;
}

} // namespace

std::string label_value(const std::string& text)
{
    // A label value is UTF-8, and one byte that is not makes the collector
    // drop the whole file: such a byte is the replacement character.
    std::string valid;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t n = utf8_length(text, at);
        valid += n == 0 ? std::string("\xef\xbf\xbd") : text.substr(at, n);
        at += n == 0 ? 1 : n;
    }
    std::string quoted;
    for (const char c : valid) {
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
    const std::string file = file_label(record.command_line);
    const std::string file_pair = file.empty() ? "" : ",file=\"" + label_value(file) + "\"";
    const auto labels = [&](const figure& f) {
        std::string what = info(f.what).name;
        if (f.who != role::whole)
            what.insert(0, f.who == role::writer ? "writer " : "reader ");
        const placed where = f.contender < places.size() ? places[f.contender] : placed{};
        const std::string contender = f.contender < record.contenders.size() ? record.contenders[f.contender].label : f.name;
        std::string text = "figure=\"" + label_value(what) + "\",unit=\"" + label_value(f.unit) + "\",contender=\""
            + label_value(contender) + "\",host=\"" + label_value(host) + "\"" + file_pair;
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
    const std::string run_labels
        = "{kind=\"" + std::string(record_kind_word(record.kind)) + "\",host=\"" + label_value(host) + "\"" + file_pair + "}";
    text += "# HELP pipebench_run_rounds The rounds the run counted.\n# TYPE pipebench_run_rounds gauge\n";
    text += "pipebench_run_rounds" + run_labels + " " + std::to_string(record.rounds) + "\n";
    if (const auto when = epoch_seconds(record.date)) {
        text += "# HELP pipebench_run_timestamp_seconds When the run began, in seconds since 1970 (UTC).\n"
                "# TYPE pipebench_run_timestamp_seconds gauge\n";
        text += "pipebench_run_timestamp_seconds" + run_labels + " " + std::to_string(*when) + "\n";
    }
    return text;
}
