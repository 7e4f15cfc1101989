/*
 * Locates the programs a run starts, working from the directory of the running executable.
 * find_helpers tries two places for each program, while this_install lists the files of an
 * installation relative to its prefix and refuses any other layout. Both report trouble through
 * the error string, so a caller has to test that string as well as the result.
 */
#include "measure/programs.h"

#include <filesystem>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

namespace {

std::string own_dir()
{
    char path[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length; a
    // failed or empty read falls back to the current directory.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    const std::string exe(path, static_cast<std::size_t>(n));
    return exe.substr(0, exe.rfind('/'));
}

// The first of the places that holds an executable name: installed, then the
// build tree.
std::string find_one(const std::vector<std::string>& dirs, const std::string& name, std::string& error)
{
    for (const std::string& dir : dirs) {
        const std::string path = dir + "/" + name;
        char real[PATH_MAX];
        if (access(path.c_str(), X_OK) == 0 && realpath(path.c_str(), real))
            return real;
    }
    // The first missing program is the one named. The remaining lookups still run, and a later
    // success does not clear the error.
    if (error.empty())
        error = "cannot find " + name + " in " + dirs.front() + " or " + dirs.back();
    return "";
}

} // namespace

helpers find_helpers(std::string& error)
{
    const std::string here = own_dir();
    const std::vector<std::string> libexec{here + "/" + LIBEXEC_FROM_BIN, here};
    helpers h;
    h.pipefill = find_one({here, here + "/../pipefill"}, "pipefill", error);
    h.pipedrain = find_one({here, here + "/../pipedrain"}, "pipedrain", error);
    h.launch = find_one(libexec, "launch", error);
    h.blockcheck = find_one(libexec, "blockcheck", error);
    h.zerocopy_fill = find_one(libexec, "zerocopy_fill", error);
    h.zerocopy_drain = find_one(libexec, "zerocopy_drain", error);
    h.link_fill = find_one(libexec, "link_fill", error);
    h.link_drain = find_one(libexec, "link_drain", error);
    return h;
}


installed_files this_install(std::string& error)
{
    namespace fs = std::filesystem;
    const fs::path bin = own_dir();
    const fs::path libexec = (bin / LIBEXEC_FROM_BIN).lexically_normal();
    const fs::path prefix = bin.parent_path();
    installed_files found{prefix.string(), {}};
    const std::vector<fs::path> wanted{bin / "pipefill", bin / "pipedrain", bin / "pipebench", libexec / "launch",
        libexec / "blockcheck", libexec / "zerocopy_fill", libexec / "zerocopy_drain",
        libexec / "link_fill", libexec / "link_drain"};
    for (const fs::path& f : wanted) {
        const fs::path relative = f.lexically_relative(prefix);
        // A wanted file at PREFIX/bin/pipefill becomes bin/pipefill. A relative path that is empty
        // or begins with .. lies outside the prefix, and one such file, or one that cannot be
        // executed, refuses the whole list.
        if (bin.filename() != "bin" || access(f.c_str(), X_OK) != 0 || relative.empty() || *relative.begin() == "..") {
            error = "this pipebench runs from " + bin.string() + ", not from an install (bin/ and libexec/pipefill/"
                " under one prefix): install it first (cmake --install build --prefix DIR), and copy that";
            return {};
        }
        found.files.push_back(relative.string());
    }
    return found;
}
