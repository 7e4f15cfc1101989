#pragma once

#include "model/store.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

// Outputs staged beside their names and renamed over them: a failed write
// leaves what was there, a set of outputs is put in place together, and what
// a run killed outright left staged is cleared by the next.

// The directory of path's file: "." for a bare name.
std::string dir_of(const std::string& path);

// Staged outputs' names: those of a process gone are its leftovers. A store's
// are named apart: another machine sharing it has processes ours cannot see.
inline constexpr const char* STAGED = ".pipebench-";
inline constexpr const char* STAGED_RECORD = STORE_STAGED;

// path's text written in full under a name beside it, claimed, in temp: "" or what failed.
std::string stage_file(const std::string& path, const std::string& text, std::string& temp, const char* stem = STAGED);

// temp renamed over path: "" or what failed.
std::string put_in_place(const std::string& path, const std::string& temp);

// The leftovers of runs killed in the rename, beside dir's outputs.
void remove_staged_leftovers(const std::string& dir);

// Each staged (name, staged file) renamed into place, with also_held run while
// the signals that end a run are held; what failed added to failed.
void put_all_in_place(const std::vector<std::pair<std::string, std::string>>& staged, std::vector<std::string>& failed,
    const std::function<void()>& also_held);
