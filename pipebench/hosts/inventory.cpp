#include "hosts/inventory.h"

#include "model/input_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// An inventory of thousands of hosts is some hundred KiB; what is far larger (a
// device, a stream without end) is not one.
constexpr std::size_t MOST_HOSTS_FILE = 4 << 20;

std::vector<std::string> words_of(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

std::vector<std::string> hosts_in(const std::string& text)
{
    std::vector<std::string> lines;
    {
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            // A comment runs from # to the line's end.
            if (const std::size_t hash = line.find('#'); hash != std::string::npos)
                line.erase(hash);
            lines.push_back(line);
        }
    }
    // An ssh_config: its Host lines name the hosts, the rest is ssh's.
    const bool ssh_config = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        const std::vector<std::string> w = words_of(line);
        return !w.empty() && lower(w.front()) == "host" && w.size() > 1;
    });
    std::vector<std::string> hosts;
    const auto add = [&](const std::string& host) {
        if (!host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end())
            hosts.push_back(host);
    };
    for (const std::string& line : lines) {
        const std::vector<std::string> w = words_of(line);
        if (w.empty())
            continue;
        if (ssh_config) {
            if (lower(w.front()) != "host")
                continue;
            for (std::size_t i = 1; i < w.size(); ++i)
                if (w[i].find_first_of("*?!") == std::string::npos)
                    add(w[i]);
            continue;
        }
        if (w.front().front() == '[')
            continue; // an inventory's [group]
        std::string host = w.front();
        std::string user;
        for (std::size_t i = 1; i < w.size(); ++i) {
            if (w[i].rfind("ansible_host=", 0) == 0)
                host = w[i].substr(std::strlen("ansible_host="));
            else if (w[i].rfind("ansible_user=", 0) == 0)
                user = w[i].substr(std::strlen("ansible_user="));
        }
        add(user.empty() ? host : user + "@" + host);
    }
    return hosts;
}

std::optional<std::vector<std::string>> read_hosts_file(const std::string& path, std::string& error)
{
    std::string why;
    const std::optional<std::string> text = read_input(path, MOST_HOSTS_FILE, why);
    if (!text) {
        error = "cannot read " + path + ": " + why;
        return std::nullopt;
    }
    std::vector<std::string> hosts = hosts_in(*text);
    if (hosts.empty()) {
        error = "no host in " + path;
        return std::nullopt;
    }
    return hosts;
}

host_word split_host(const std::string& word)
{
    const std::size_t eq = word.rfind('=');
    if (eq == std::string::npos)
        return {word, ""};
    return {word.substr(0, eq), word.substr(eq + 1)};
}
