#pragma once

#include "model/record.h"

#include <functional>
#include <string>
#include <vector>

// A store of saved runs: one directory, a record a file, each under a name of
// its own, so that many runs, and many machines sharing the directory, save
// into it at once and none replaces another's.

// 8 hex digits from the kernel's random source.
std::string random_part();

// "20261224T090000Z-alpha-3f9a1c2e.json": the record's date, its machine's
// name (but what a file name should not hold) and a random part; sorted by
// name, one machine's records are in the order of their dates.
std::string saved_name(const run_record& record, const std::string& random);

// The file staged (written whole, in dir) put into dir under a saved_name of
// its own, never over another file: tries a new random part where the name is
// taken. The path it took, or what failed (and staged is removed).
struct stored {
    std::string path;
    std::string error;
};
stored put_in_store(const std::string& staged, const std::string& dir, const run_record& record,
    const std::function<std::string()>& random = random_part);

// A record being saved is staged in the store under this stem, its process's
// id and a count, then renamed to its saved_name.
inline constexpr const char* STORE_STAGED = ".pipebench-saving-";

// What a store holds, each by name: its records (its regular files named
// *.json, or links to them); what is named as one and is not a file to read
// ("DIR/x.json: not a regular file (a FIFO)"), never opened; and the saves
// staged by a process not running on this machine, never put in place.
struct store_listing {
    std::vector<std::string> files;
    std::vector<std::string> not_records;
    std::vector<std::string> unfinished;
    std::string error; // the directory could not be read
};
store_listing list_store(const std::string& dir);
