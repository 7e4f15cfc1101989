/*
 * Collects a run's figures, ratios and machine details, and reads a saved run back from JSON.
 * While measuring, add and add_ratio gather one value per call into named series. parse_record
 * rebuilds the same structure from text: it refuses input that isn't a pipebench run, but
 * tolerates absent or mistyped members inside one.
 */
#include "record.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include <sys/utsname.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

// Series keep the order in which their names first appeared, and auto_target takes the first. The
// unit comes from the call that created the series, and a later call's unit is ignored.
void run_record::add(const std::string& name, const std::string& unit, double value)
{
    for (figure& f : figures) {
        if (f.name == name) {
            f.values.push_back(value);
            return;
        }
    }
    figures.push_back({name, unit, {value}});
}

void run_record::add_ratio(const std::string& subject, const std::string& baseline, double value)
{
    // Subject and baseline together identify a series, so one subject can be compared with several
    // baselines.
    for (comparison_series& c : comparisons) {
        if (c.subject == subject && c.baseline == baseline) {
            c.values.push_back(value);
            return;
        }
    }
    comparisons.push_back({subject, baseline, {value}});
}

// The pointer refers into figures, so an add that creates a new figure can invalidate it.
const figure* run_record::find(const std::string& name) const
{
    for (const figure& f : figures)
        if (f.name == name)
            return &f;
    return nullptr;
}

machine_info this_machine()
{
    machine_info m;
    m.processor = "unknown processor";
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos) {
            // The + 2 steps over the colon and the space after it. The first processor listed
            // speaks for the whole machine.
            m.processor = line.substr(line.find(':') + 2);
            break;
        }
    }
    m.processors = sysconf(_SC_NPROCESSORS_ONLN);
    utsname name{};
    if (uname(&name) == 0)
        m.kernel = name.release;
    std::ifstream pipe_max("/proc/sys/fs/pipe-max-size");
    pipe_max >> m.pipe_max_size;
    return m;
}

std::string utc_now()
{
    char date[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return date;
}

namespace {

using json = nlohmann::json;

// A member of the wanted type, or the fallback: a later version may add members,
// and an older one may lack some.
template <typename T>
T member(const json& object, const char* key, T fallback = T{})
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return fallback;
    try {
        // A value of the wrong type is treated like an absent one. For a vector that means one bad
        // element drops the whole list in favour of the fallback.
        return found->get<T>();
    } catch (const json::exception&) {
        return fallback;
    }
}

} // namespace

read_result parse_record(const std::string& json_text)
{
    read_result result;
    json doc;
    try {
        doc = json::parse(json_text);
    } catch (const json::parse_error& e) {
        result.error = e.what();
        return result;
    }
    // The order matters: member needs an object to search, and doc["figures"] on this non-const
    // document would insert the key if contains hadn't confirmed it first.
    if (!doc.is_object() || member<std::string>(doc, "program") != "pipebench" || !doc.contains("figures")
        || !doc["figures"].is_array()) {
        result.error = "not a pipebench run";
        return result;
    }
    run_record& r = result.record;
    if (const auto m = doc.find("machine"); m != doc.end() && m->is_object()) {
        r.machine.processor = member<std::string>(*m, "processor");
        r.machine.processors = member<long>(*m, "processors");
        r.machine.kernel = member<std::string>(*m, "kernel");
        r.machine.pipe_max_size = member<long>(*m, "pipe_max_size");
    }
    if (const auto v = doc.find("versions"); v != doc.end() && v->is_object()) {
        r.version = member<std::string>(*v, "pipefill");
        r.remote_version = member<std::string>(*v, "remote");
    }
    r.date = member<std::string>(doc, "date");
    r.command_line = member<std::vector<std::string>>(doc, "command_line");
    r.placement = member<std::string>(doc, "placement");
    r.warmup = member<int>(doc, "warmup");
    r.rounds = member<int>(doc, "rounds");
    r.ended_by = member<std::string>(doc, "ended_by");
    // A figure that cannot be read is left out, and said to be.
    std::size_t number = 0;
    // Figures are numbered from 1, so a nameless one can still be pointed to in left_out.
    for (const json& f : doc["figures"]) {
        ++number;
        const std::string name = f.is_object() ? member<std::string>(f, "name") : "";
        // A non-object entry gets an empty name above, so it is reported as nameless and its
        // values are not looked at.
        const auto values = f.is_object() ? f.find("values") : f.end();
        if (name.empty())
            result.left_out.push_back("figure " + std::to_string(number) + ": no name");
        else if (values == f.end() || !values->is_array()
            || !std::all_of(values->begin(), values->end(), [](const json& v) { return v.is_number(); }))
            result.left_out.push_back(name + ": no values that are numbers");
        else
            r.figures.push_back({name, member<std::string>(f, "unit"), values->get<std::vector<double>>()});
    }
    // Unlike figures, entries that aren't objects are passed over without a word in left_out, and
    // members that can't be read take their defaults.
    if (const auto cs = doc.find("comparisons"); cs != doc.end() && cs->is_array())
        for (const json& c : *cs)
            if (c.is_object())
                r.comparisons.push_back({member<std::string>(c, "subject"), member<std::string>(c, "baseline"),
                    member<std::vector<double>>(c, "values")});
    if (const auto cs = doc.find("checks"); cs != doc.end() && cs->is_array())
        for (const json& c : *cs)
            if (c.is_object())
                r.checks.push_back(
                    {member<std::string>(c, "carrier"), member<std::string>(c, "verdict"), member<bool>(c, "exact")});
    r.notes = member<std::vector<std::string>>(doc, "notes");
    r.failures = member<std::vector<std::string>>(doc, "failures");
    return result;
}
