#include "views/svg.h"

#include <cmath>

chart_scale scale_for(double top)
{
    const double raw = top > 0 ? top / 5 : 1;
    const double power = std::pow(10, std::floor(std::log10(raw)));
    const double tick = raw / power <= 1 ? power : raw / power <= 2 ? 2 * power : raw / power <= 5 ? 5 * power : 10 * power;
    return {tick, tick * std::ceil((top > 0 ? top : 1) / tick)};
}

std::string xml_escape(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

