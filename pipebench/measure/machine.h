#pragma once

#include "model/record.h"

#include <span>
#include <string>

// What describes a machine, said once for this one and for a matrix's hosts:
// a table of facts, each read here from /proc and uname, or there by a line
// of shell, and taken into machine_info by the same rule.
struct machine_fact {
    const char* key;   // KEY=VALUE in a host's answer
    const char* shell; // prints the value on a host
    std::string (*here)(); // the value on this machine, "" where it cannot be read
    // Takes text into m: "" or what is wrong with it, the text in it as it came.
    std::string (*take)(const std::string& text, machine_info& m);
};

std::span<const machine_fact> machine_facts();

// The shell that prints every fact as a line KEY=VALUE.
std::string machine_script();

// This machine as a record names it, read from /proc and uname now.
machine_info this_machine();

// Now, as a record's date: UTC, ISO 8601.
std::string utc_now();
