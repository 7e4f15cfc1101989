/*
 * Turns option text into socket addresses and ports, and an address back into text, without any
 * name lookup. Both the range and the endpoint parser cut their text at the separators and leave
 * the pieces to parse_port and parse_address, so the strictness about digits and trailing
 * characters lives there. Failure is an empty optional; only parse_endpoint also gives a reason,
 * and it leaves error untouched on success.
 */
#include "hosts/addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <system_error>

std::optional<std::uint16_t> parse_port(const std::string& text)
{
    unsigned value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, failure] = std::from_chars(text.data(), end, value);
    // from_chars takes no blanks or sign for an unsigned value, and stop short of end shows
    // trailing characters. "65536" has five digits and passes the length test, so the range test
    // must refuse it; "080" falls to the leading zero.
    if (text.empty() || text.front() == '0' || text.size() > 5 || stop != end || failure != std::errc{} || value < 1 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> parse_port_range(const std::string& text)
{
    const std::size_t dash = text.find('-');
    if (dash == std::string::npos)
        return std::nullopt;
    const auto low = parse_port(text.substr(0, dash));
    const auto high = parse_port(text.substr(dash + 1));
    // Equal ends make a range of one port. A second dash stays in the upper part, so
    // "5000-5010-5020" fails there as "5010-5020".
    if (!low || !high || *low > *high)
        return std::nullopt;
    return std::pair{*low, *high};
}

std::optional<endpoint> parse_address(const std::string& text, std::uint16_t port)
{
    endpoint e;
    // Both views lie over the same zeroed storage, so fields not set below, such as the IPv6
    // scope, stay 0.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&e.address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&e.address);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        e.size = sizeof *v4;
        return e;
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        e.size = sizeof *v6;
        return e;
    }
    return std::nullopt;
}

std::optional<endpoint> parse_endpoint(const std::string& text, std::string& error)
{
    std::string address;
    std::string port;
    int family = AF_INET;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find("]:");
        if (close == std::string::npos) {
            error = "not [ADDRESS]:PORT: " + text;
            return std::nullopt;
        }
        address = text.substr(1, close - 1);
        port = text.substr(close + 2);
        family = AF_INET6;
    } else {
        const std::size_t colon = text.find(':');
        // A second colon is refused, since an unbracketed IPv6 address would leave unclear where
        // the port begins.
        if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
            error = "not ADDRESS:PORT (an IPv6 address in brackets): " + text;
            return std::nullopt;
        }
        address = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    const std::optional<std::uint16_t> number = parse_port(port);
    if (!number) {
        error = "not a port (1 to 65535): " + text;
        return std::nullopt;
    }
    std::optional<endpoint> e = parse_address(address, *number);
    // parse_address takes either family, so this comparison is what refuses an IPv4 address inside
    // brackets.
    if (!e || e->address.ss_family != family) {
        error = std::string(family == AF_INET ? "not a numeric IPv4 address: " : "not a numeric IPv6 address: ") + text;
        return std::nullopt;
    }
    return e;
}

std::string address_text(const endpoint& e)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (e.address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&e.address)->sin_addr, text, sizeof text);
        return text;
    }
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&e.address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
        in_addr v4{};
        // The IPv4 address is the last four of the sixteen bytes, already in network order.
        std::memcpy(&v4, &a.s6_addr[12], sizeof v4);
        inet_ntop(AF_INET, &v4, text, sizeof text);
        return text;
    }
    inet_ntop(AF_INET6, &a, text, sizeof text);
    return text;
}
