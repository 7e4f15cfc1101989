#pragma once

#include "model/record.h"

#include <string>

// This machine as a record names it, read from /proc and uname now.
machine_info this_machine();

// Now, as a record's date: UTC, ISO 8601.
std::string utc_now();
