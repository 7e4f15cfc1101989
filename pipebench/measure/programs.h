#pragma once

#include <string>

// Where the programs are: found beside this executable, in the build tree or
// installed, so that a moved build or prefix still works.
struct helpers {
    std::string pipefill;
    std::string pipedrain;
    std::string launch;
    std::string blockcheck;
    std::string zerocopy_fill;
    std::string zerocopy_drain;
};

// The helpers, or an error naming what is missing.
helpers find_helpers(std::string& error);
