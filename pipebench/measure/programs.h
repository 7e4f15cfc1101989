#pragma once

#include <string>
#include <vector>

// Where the programs are: found beside this executable, in the build tree or
// installed, so that a moved build or prefix still works.
struct helpers {
    std::string pipefill;
    std::string pipedrain;
    std::string launch;
    std::string blockcheck;
    std::string zerocopy_fill;
    std::string zerocopy_drain;
    std::string link_fill; // a link's ceiling, memory to memory over a connection
    std::string link_drain;
};

// The helpers, or an error naming what is missing.
helpers find_helpers(std::string& error);

// This pipebench as installed: the prefix whose bin/ holds it and the pair and
// whose libexec/pipefill/ its helpers, and those files, relative to it. An
// error where it runs from a build tree, which is not laid out so.
struct installed_files {
    std::string prefix;
    std::vector<std::string> files;
};
installed_files this_install(std::string& error);
