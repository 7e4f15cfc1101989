#pragma once

#include <string>

// The files a run leaves on the machine pass through here: its private
// directories and the files in them, all removed by the clean-up
// (measure/clean_up.h) however the run ends.
namespace scratch {

// A fresh directory, mode 0700, under parent; removed by the clean-up.
std::string make_dir(const std::string& parent);

// Remove the private directories under parent of runs that no longer exist
// (killed outright, so that their clean-up never ran): only our own, only
// through no link.
void remove_leftovers(const std::string& parent);

// dir/name, to be made by the caller and removed by the clean-up.
std::string claim(const std::string& dir, const std::string& name);
std::string claim_path(const std::string& path);

// Forget a claimed path that the caller has removed.
void release(const std::string& path);

// A regular file under dir with no name, open read-write with extra flags
// (O_APPEND, say), close-on-exec: it goes when its last descriptor closes. Where
// the file system cannot make one, a fresh private name unlinked at once.
// Throws std::system_error if neither can be made.
int unnamed_file(const std::string& dir, int flags = 0);

// Remove every claimed path and every directory made. Safe in a signal handler.
void remove_files();

} // namespace scratch
