#pragma once

#include "views/rows.h"

#include <string>

// One page that stands alone: the document's tables and lists, then the chart
// inline. Nothing is fetched from anywhere, and nothing runs.
std::string html_page(const std::string& title, const document& doc, const std::string& svg);
