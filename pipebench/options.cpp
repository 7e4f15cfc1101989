#include "options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>

const std::vector<std::string>& builtin_carriers()
{
    static const std::vector<std::string> names{"pipe", "pipe-1m", "fifo", "unix", "tcp", "file"};
    return names;
}

const char* usage_text()
{
    return "usage: pipebench [OPTION]...\n"
           "       pipebench compare BASELINE.json OTHER.json... [--markdown] [--json FILE] [--svg FILE]\n"
           "       pipebench check < STREAM\n"
           "\n"
           "Measure pipefill | pipedrain against its peers and through carriers.\n"
           "\n"
           "  --rounds N|auto   counted rounds (default 5); auto: until the first comparison\n"
           "                    is known within --precision, or --max-time has passed\n"
           "  --precision P     for --rounds auto: +-P percent (default 3)\n"
           "  --max-time S      for --rounds auto: at most S seconds (default 300)\n"
           "  --warmup N        uncounted rounds first (default 1; the check is one)\n"
           "  --no-check        do not check each carrier's bytes first (--check: the default)\n"
           "  --carrier NAME    pipe, pipe-1m, fifo, unix, tcp or file (repeatable;\n"
           "                    default all); the pair through a pipe always runs\n"
           "  --no-peers        leave out the dd pair and the zero-copy pair\n"
           "  --via COMMAND     also pipefill | COMMAND | pipedrain (repeatable)\n"
           "  --remote HOST     also pipefill | ssh HOST pipedrain, and back\n"
           "  --ssh COMMAND     how to reach HOST (default ssh)\n"
           "  --pairs N         also N pairs at once\n"
           "  --cpus A,B        writer on processor A, reader on B; --cpus A: both on A\n"
           "                    (default: the first two processors allowed)\n"
           "  --no-pin          let the scheduler place both sides\n"
           "  --file-dir DIR    where the file carrier writes (default /dev/shm or $TMPDIR)\n"
           "  --csv, --markdown print CSV or Markdown instead of the table\n"
           "  --json FILE       also write the run, every round, as JSON\n"
           "  --svg FILE        also draw the throughputs as an SVG chart\n"
           "  --quiet           no progress on standard error\n"
           "  --help, --version\n";
}

std::optional<long long> parse_whole(const std::string& text, long long low, long long high, std::string& error)
{
    long long value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, failure] = std::from_chars(text.data(), end, value);
    if (text.empty() || stop != end || (failure != std::errc{} && failure != std::errc::result_out_of_range)) {
        error = "not a whole number: " + text;
        return std::nullopt;
    }
    if (failure == std::errc::result_out_of_range || value < low || value > high) {
        error = "out of range (" + std::to_string(low) + " to " + std::to_string(high) + "): " + text;
        return std::nullopt;
    }
    return value;
}

namespace {

std::optional<double> parse_decimal(const std::string& text, double low, double high, std::string& error)
{
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, failure] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
    if (text.empty() || stop != end || failure != std::errc{} || !std::isfinite(value)) {
        error = "not a number: " + text;
        return std::nullopt;
    }
    if (value < low || value > high) {
        error = "out of range (" + std::to_string(static_cast<long long>(low)) + " to "
            + std::to_string(static_cast<long long>(high)) + "): " + text;
        return std::nullopt;
    }
    return value;
}

std::optional<std::vector<unsigned>> parse_cpus(const std::string& text, std::string& error)
{
    std::vector<unsigned> cpus;
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = text.find(',', from);
        const std::string one = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        const auto cpu = parse_whole(one, 0, 1 << 20, error);
        if (!cpu) {
            error = "not a processor number: " + text;
            return std::nullopt;
        }
        cpus.push_back(static_cast<unsigned>(*cpu));
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    if (cpus.size() > 2) {
        error = "one or two processors, A or A,B: " + text;
        return std::nullopt;
    }
    return cpus;
}

} // namespace

parsed parse_options(int argc, const char* const* argv)
{
    parsed result;
    options& opt = result.opt;
    std::vector<std::string> args(argv + 1, argv + argc);
    std::size_t i = 0;
    if (!args.empty() && (args[0] == "compare" || args[0] == "check")) {
        opt.what = args[0] == "compare" ? options::command::compare : options::command::check;
        ++i;
    }

    // Each option that takes a value: what it does with it, or a message.
    using setter = std::function<std::string(const std::string&)>;
    auto whole = [](int& into, long long low, long long high) {
        return setter([&into, low, high](const std::string& v) {
            std::string error;
            if (const auto n = parse_whole(v, low, high, error))
                into = static_cast<int>(*n);
            return error;
        });
    };
    auto decimal = [](double& into, double low, double high) {
        return setter([&into, low, high](const std::string& v) {
            std::string error;
            if (const auto d = parse_decimal(v, low, high, error))
                into = *d;
            return error;
        });
    };
    auto text = [](std::string& into) {
        return setter([&into](const std::string& v) {
            into = v;
            return v.empty() ? std::string("empty") : std::string();
        });
    };
    const std::map<std::string, setter> with_value{
        {"--rounds", [&](const std::string& v) {
             if (v == "auto") {
                 opt.rounds_auto = true;
                 return std::string();
             }
             opt.rounds_auto = false;
             return whole(opt.rounds, 1, 100000)(v);
         }},
        {"--precision", decimal(opt.precision_percent, 0.1, 100)},
        {"--max-time", decimal(opt.max_time_s, 1, 86400)},
        {"--warmup", whole(opt.warmup, 0, 1000)},
        {"--carrier", [&](const std::string& v) {
             const auto& known = builtin_carriers();
             if (std::find(known.begin(), known.end(), v) == known.end())
                 return "unknown carrier (pipe, pipe-1m, fifo, unix, tcp, file): " + v;
             if (std::find(opt.carriers.begin(), opt.carriers.end(), v) == opt.carriers.end())
                 opt.carriers.push_back(v);
             return std::string();
         }},
        {"--via", [&](const std::string& v) {
             opt.vias.push_back(v);
             return v.empty() ? std::string("empty") : std::string();
         }},
        {"--remote", [&](const std::string& v) {
             // ssh would take a leading - as one of its own options.
             if (v.empty() || v[0] == '-')
                 return "not a host name: " + v;
             opt.remote = v;
             return std::string();
         }},
        {"--ssh", text(opt.ssh)},
        {"--pairs", whole(opt.pairs, 1, 256)},
        {"--cpus", [&](const std::string& v) {
             std::string error;
             if (const auto cpus = parse_cpus(v, error)) {
                 opt.cpus = *cpus;
                 opt.pin = true;
             }
             return error;
         }},
        {"--file-dir", text(opt.file_dir)},
        {"--json", text(opt.json_file)},
        {"--svg", text(opt.svg_file)},
    };
    const std::map<std::string, std::function<void()>> flags{
        {"--no-check", [&] { opt.check = false; }},
        {"--check", [&] { opt.check = true; }}, // the default; kept for scripts that ask for it
        {"--no-peers", [&] { opt.peers = false; }},
        {"--no-pin", [&] { opt.pin = false; opt.cpus.clear(); }},
        {"--csv", [&] { opt.form = output_form::csv; }},
        {"--markdown", [&] { opt.form = output_form::markdown; }},
        {"--quiet", [&] { opt.quiet = true; }},
        {"--help", [&] { opt.what = options::command::help; }},
        {"-h", [&] { opt.what = options::command::help; }},
        {"--version", [&] { opt.what = options::command::version; }},
    };

    for (; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (const auto flag = flags.find(name); flag != flags.end() && !value) {
            flag->second();
        } else if (const auto set = with_value.find(name); set != with_value.end()) {
            if (!value) {
                if (i + 1 == args.size()) {
                    result.error = name + ": needs a value";
                    return result;
                }
                value = args[++i];
            }
            if (const std::string error = set->second(*value); !error.empty()) {
                result.error = name + ": " + error;
                return result;
            }
        } else if (opt.what == options::command::compare && name.rfind("-", 0) != 0) {
            opt.files.push_back(name);
        } else if (flags.count(name)) {
            result.error = name + ": takes no value";
            return result;
        } else {
            result.error = name.rfind("-", 0) == 0 ? "unknown option: " + name : "unexpected argument: " + name;
            return result;
        }
    }
    if (opt.what == options::command::compare && opt.files.size() < 2)
        result.error = "compare: needs a baseline and at least one other run";
    return result;
}
