#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

// Numeric socket addresses and ports as a cell's hosts and the matrix's
// options write them: no names, no scopes, no leading zeros.

// A numeric socket address.
struct endpoint {
    sockaddr_storage address{};
    socklen_t size = 0;
};

// A numeric IPv4 or IPv6 address (no names, no scope), with a port; nullopt if
// text is not one.
std::optional<endpoint> parse_address(const std::string& text, std::uint16_t port = 0);

// A port 1 to 65535 in decimal digits with no leading zero; nullopt if text is not one.
std::optional<std::uint16_t> parse_port(const std::string& text);

// ADDR:PORT or [IPV6]:PORT, the port as parse_port takes it; error says what
// is wrong.
std::optional<endpoint> parse_endpoint(const std::string& text, std::string& error);

// LO-HI, ports as parse_port takes them with LO at most HI; nullopt if text is not one.
std::optional<std::pair<std::uint16_t, std::uint16_t>> parse_port_range(const std::string& text);

// The address of an endpoint as numbers, without the port; an IPv4 address
// mapped into IPv6 as IPv4.
std::string address_text(const endpoint& e);
