/*
 * Prints failure messages on standard error under the program's name and returns the exit status
 * that goes with them, for a command to pass on.
 */
#include "cli/status.h"

#include <cstdio>

int usage_error(const std::string& message)
{
    std::fprintf(stderr, "pipebench: %s\nTry 'pipebench --help' for more information.\n", message.c_str());
    return 2;
}

int error(const std::string& message)
{
    std::fprintf(stderr, "pipebench: %s\n", message.c_str());
    return 1;
}

int errors(const std::vector<std::string>& messages)
{
    for (const std::string& m : messages)
        error(m);
    return messages.empty() ? 0 : 1;
}
