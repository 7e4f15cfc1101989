#pragma once
// TEMPORARY stand-in until the contracts branch lands.
inline constexpr const char* CHECK_EXACT = "ok, exact";
