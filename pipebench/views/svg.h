#pragma once

#include <string>

// What every chart shares.

// Text made safe inside XML.
std::string xml_escape(const std::string& text);

// A round scale for a chart: ticks of 1, 2 or 5 times a power of ten up to
// at least top.
struct chart_scale {
    double tick;
    double max;
};
chart_scale scale_for(double top);
