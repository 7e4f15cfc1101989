#pragma once

#include "views/rows.h"

#include <string>

// One page that stands alone: the document's answer, the chart inline, then
// its tables and lists; a block's detail folded under its brief unless
// verbose. Nothing is fetched from anywhere, and nothing runs.
std::string html_page(const std::string& title, const document& doc, const std::string& svg, bool verbose = false);
