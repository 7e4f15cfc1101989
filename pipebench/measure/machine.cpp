/*
 * Builds the machine_info of a record from a table of facts. Each row of kFacts ties a key to two
 * ways of getting the same text, a function that reads it here and a line of shell that prints it
 * elsewhere, and to one function that checks the text and stores it. this_machine runs the local
 * readers through those checks, while machine_script joins the shell lines for another host. The
 * checks therefore treat both sources alike, and a new fact needs only a new row.
 */
#include "measure/machine.h"

#include "model/outside_text.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <fstream>

namespace {

// The first line of a file, "" where there is none.
std::string first_line(const char* path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string model_name_here()
{
    // Processors are listed one after another, so the first match stands for them all. The + 2
    // steps over the colon and the space after it: "model name : X" gives "X".
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);)
        if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos)
            return line.substr(line.find(':') + 2);
    return "";
}

std::string processors_here()
{
    // sysconf gives -1 on failure, which is below the 1 that take_processors asks for.
    return std::to_string(sysconf(_SC_NPROCESSORS_ONLN));
}

std::string kernel_here()
{
    utsname name{};
    return uname(&name) == 0 ? name.release : "";
}

std::string pipe_max_here()
{
    return first_line("/proc/sys/fs/pipe-max-size");
}

std::string autogroup_here()
{
    return first_line("/proc/sys/kernel/sched_autogroup_enabled");
}

std::string take_processor(const std::string& text, machine_info& m)
{
    m.processor = text.empty() ? "unknown processor" : excerpt(text);
    return "";
}

std::string take_processors(const std::string& text, machine_info& m)
{
    std::string why;
    if (const auto n = parse_whole(text, 1, 1 << 20, why))
        m.processors = static_cast<long>(*n);
    return why;
}

std::string take_kernel(const std::string& text, machine_info& m)
{
    // An empty, unprintable or overlong text leaves m.kernel as it was.
    if (text.empty() || !printable(text) || text.size() > 200)
        return "not a release: " + text;
    m.kernel = text;
    return "";
}

// F_SETPIPE_SZ takes an int.
std::string take_pipe_max(const std::string& text, machine_info& m)
{
    std::string why;
    if (const auto n = parse_whole(text, 1, INT_MAX, why))
        m.pipe_max_size = static_cast<long>(*n);
    return why;
}

// The scheduler's per-session groups: "" where the kernel has none to say.
std::string take_autogroup(const std::string& text, machine_info& m)
{
    if (text.empty()) {
        // Three states: -1 unknown, 0 off, 1 on. A kernel without the setting is not an error.
        m.autogroup = -1;
        return "";
    }
    if (text != "0" && text != "1")
        return "not 0 or 1: " + text;
    m.autogroup = text == "1";
    return "";
}

// The shell of a row must print what its here function returns, since the same take reads both.
constexpr machine_fact kFacts[] = {
    {"processors", "getconf _NPROCESSORS_ONLN", processors_here, take_processors},
    {"pipe_max_size", "cat /proc/sys/fs/pipe-max-size", pipe_max_here, take_pipe_max},
    {"kernel", "uname -r", kernel_here, take_kernel},
    {"processor", "sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | sed -n 1p", model_name_here, take_processor},
    {"autogroup", "cat /proc/sys/kernel/sched_autogroup_enabled 2>/dev/null", autogroup_here, take_autogroup},
};

} // namespace

std::span<const machine_fact> machine_facts()
{
    return kFacts;
}

std::string machine_script()
{
    std::string script;
    // One row becomes echo "kernel=$(uname -r)"; and a command that prints nothing still yields
    // its line, with an empty value.
    for (const machine_fact& f : kFacts)
        script += std::string(" echo \"") + f.key + "=$(" + f.shell + ")\";";
    return script;
}

machine_info this_machine()
{
    machine_info m;
    m.processor = "unknown processor";
    // A fact this machine will not tell is left unknown.
    for (const machine_fact& f : kFacts)
        f.take(f.here(), m);
    // Zeroed, and one byte held back, so that a host name cut short still ends in a null.
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) == 0)
        m.name = host;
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
