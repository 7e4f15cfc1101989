#pragma once

#include "cli/commands.h"

#include <string>
#include <vector>

// A command line given as words after the program's name, parsed as pipebench parses its own.
inline parsed parse_words(const std::vector<std::string>& args)
{
    std::vector<const char*> argv{"pipebench"};
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    return parse_options(static_cast<int>(argv.size()), argv.data());
}
