#include "measure/machine.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

machine_info this_machine()
{
    machine_info m;
    m.processor = "unknown processor";
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos) {
            m.processor = line.substr(line.find(':') + 2);
            break;
        }
    }
    m.processors = sysconf(_SC_NPROCESSORS_ONLN);
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) == 0)
        m.name = host;
    utsname name{};
    if (uname(&name) == 0)
        m.kernel = name.release;
    std::ifstream pipe_max("/proc/sys/fs/pipe-max-size");
    pipe_max >> m.pipe_max_size;
    std::ifstream autogroup("/proc/sys/kernel/sched_autogroup_enabled");
    if (!(autogroup >> m.autogroup))
        m.autogroup = -1;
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
