// make_manual SOURCE PAGE: pipebench(1) from its hand-written source, with the
// sections the tables hold (options, carriers, sweeps) filled in. The build
// runs it; the page it makes is the one installed.

#include "cli/manual.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: make_manual SOURCE PAGE\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    std::stringstream source;
    source << in.rdbuf();
    if (!in) {
        std::cerr << "make_manual: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::string error;
    const auto page = fill_manual(source.str(), error);
    if (!page) {
        std::cerr << "make_manual: " << argv[1] << ": " << error << "\n";
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << *page;
    out.close();
    if (!out) {
        std::cerr << "make_manual: cannot write " << argv[2] << "\n";
        std::remove(argv[2]);
        return 1;
    }
    return 0;
}
