#pragma once

#include "analysis/sweep_reading.h"
#include "model/record.h"
#include "views/rows.h"
#include "views/svg.h"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

// The views of a sweep's readings: blocks for the run's document, the name of
// a row's ratio in its CSV, a chart each for the run's SVG (width wide, from its
// own top), and JSON for other readers.

std::vector<block> sweep_blocks(const std::vector<sweep_reading>& readings);
std::string against_name(const run_record& record, const sweep_reading& reading, const sweep_row& row);
placed_chart sweep_chart(const run_record& record, const sweep_reading& reading, int width);
nlohmann::ordered_json sweeps_json(const std::vector<sweep_reading>& readings);
