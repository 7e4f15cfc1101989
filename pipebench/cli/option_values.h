#pragma once

#include <optional>
#include <string>
#include <vector>

// The values the option table's rows parse, strictly: each "" or what is
// wrong with the value, the value set only when it is right.
namespace option_values {

// A whole number from low to high, or a decimal one; a word that is not empty.
std::string whole(const std::string& text, long long low, long long high, int& into);
std::string decimal(const std::string& text, double low, double high, double& into);
std::string non_empty(const std::string& text, std::string& into);

// "A" or "A,B": one processor for both sides, or the writer's and the reader's.
std::optional<std::vector<unsigned>> parse_cpus(const std::string& text, std::string& error);

// An address as the kernel takes it, 192.0.2.1 or 2001:db8::1: never a name,
// so that it passes through a remote shell as the word it is.
std::string numeric_address(const std::string& text, std::string& into);

} // namespace option_values
