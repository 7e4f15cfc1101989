// The figures for Prometheus: label values escaped as the format says, the
// file promtool accepts, and a real node exporter serving it through its
// textfile collector on a loopback port, read back from its /metrics.

#include "analysis/run_analysis.h"
#include "measure/process.h"
#include "measure/children.h"
#include "model/record.h"
#include "views/openmetrics.h"

#include "support.h"
#include "view_records.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// A sample: its name, its labels, its value.
struct sample {
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0;
    bool operator<(const sample& o) const { return std::tie(name, labels) < std::tie(o.name, o.labels); }
};

// The samples of the exposition text whose names begin with prefix.
std::vector<sample> samples_of(const std::string& text, const std::string& prefix)
{
    std::vector<sample> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        sample s;
        std::size_t at = line.find_first_of("{ ");
        s.name = line.substr(0, at);
        if (line[at] == '{') {
            ++at;
            while (line[at] != '}') {
                const std::size_t eq = line.find('=', at);
                const std::string key = line.substr(at, eq - at);
                std::string value;
                for (at = eq + 2; line[at] != '"'; ++at) {
                    if (line[at] == '\\') {
                        ++at;
                        value += line[at] == 'n' ? '\n' : line[at];
                    } else {
                        value += line[at];
                    }
                }
                s.labels[key] = value;
                at += line[at + 1] == ',' ? std::size_t{2} : std::size_t{1};
            }
            ++at;
        }
        s.value = std::stod(line.substr(at + 1));
        found.push_back(std::move(s));
    }
    return found;
}

// A run whose names hold every character the format escapes.
run_record awkward_run()
{
    run_record r = fixture("run");
    r.contenders[1].label = "dd \"pair\" \\ one\nline two";
    for (figure& f : r.figures)
        if (f.contender == 1)
            f.name = figure_name(r.contenders[1], f.what, f.who);
    r.machine.name = "rack \"7\"\\east";
    return r;
}

TEST(OpenMetrics, LabelValuesAreEscapedAsTheFormatSays)
{
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"FIFO", "FIFO"}, {"a \"b\"", "a \\\"b\\\""}, {"back\\slash", "back\\\\slash"}, {"one\ntwo", "one\\ntwo"},
        {"a -> b, link ceiling", "a -> b, link ceiling"}, {"\\n", "\\\\n"},
        // Not UTF-8 (a byte alone, an overlong slash, a cut sequence): the
        // replacement character; UTF-8 as it is.
        {"x\xff", "x\xef\xbf\xbd"}, {"caf\xc3\xa9", "caf\xc3\xa9"}, {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xe2\x82" "a", "\xef\xbf\xbd\xef\xbf\xbd" "a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(label_value(c.text), c.quoted) << c.text;
    const run_record r = awkward_run();
    const std::string text = openmetrics_text(r, analyse(r));
    const std::vector<sample> medians = samples_of(text, "pipebench_figure_median");
    std::size_t dd = 0;
    for (const sample& s : medians) {
        EXPECT_EQ(s.labels.at("host"), r.machine.name);
        dd += s.labels.at("contender") == r.contenders[1].label;
    }
    EXPECT_EQ(dd, 4u);
}

// promtool's check of the format and its conventions, on every view's record.
TEST(OpenMetrics, PromtoolAcceptsTheFile)
{
    if (const std::string missing = missing_tools({"promtool"}); !missing.empty())
        GTEST_SKIP() << missing;
    const std::string dir = make_temp_dir();
    const std::vector<std::pair<std::string, run_record>> records{
        {"run", fixture("run")}, {"sweep", fixture("sweep")}, {"matrix", matrix_record()}, {"awkward", awkward_run()}};
    for (const auto& [name, r] : records) {
        const std::string path = dir + "/" + name + ".prom";
        std::ofstream(path) << openmetrics_text(r, analyse(r));
        const std::string said = dir + "/said";
        const int status = wait_exit(scratch::spawn({"/bin/sh", "-c", "exec promtool check metrics <\"$0\" >\"$1\" 2>&1", path, said},
            {-1, 1, 2}));
        EXPECT_EQ(status, 0) << name << ": " << slurp(said);
    }
    fs::remove_all(dir);
}

// The body of GET path on loopback's port, or nothing if none answers.
std::optional<std::string> http_get(int port, const std::string& path)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return std::nullopt;
    }
    const std::string ask = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    write_or_throw(fd, ask.data(), ask.size());
    const auto answer = read_until_end(fd, std::chrono::seconds(10));
    close(fd);
    if (!answer || answer->rfind("HTTP/1.0 200", 0) != 0 || answer->find("\r\n\r\n") == std::string::npos)
        return std::nullopt;
    return answer->substr(answer->find("\r\n\r\n") + 4);
}

// The node exporter, stopped by its process id however the test ends.
struct exporter {
    pid_t pid = -1;
    ~exporter()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            wait_exit(pid);
        }
    }
};

// A node exporter on a loopback port reading the textfile directory dir (its
// log in log, outside it): its /metrics, or nothing if it never answered.
std::optional<std::string> served_from(const std::string& dir, const std::string& log_path, exporter& node)
{
    const int port = free_loopback_port();
    if (port <= 0)
        return std::nullopt;
    const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    node.pid = scratch::spawn({find_program("prometheus-node-exporter"), "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                  "--collector.disable-defaults", "--collector.textfile",
                                  "--collector.textfile.directory=" + dir, "--web.disable-exporter-metrics"},
        {-1, log, log});
    close(log);
    std::optional<std::string> metrics;
    for (int tries = 0; tries < 100 && !metrics; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        metrics = http_get(port, "/metrics");
    }
    return metrics;
}

TEST(OpenMetrics, ANodeExporterServesTheFiguresFromItsTextfileDirectory)
{
    if (const std::string missing = missing_tools({"prometheus-node-exporter"}); !missing.empty())
        GTEST_SKIP() << missing;
    const std::string dir = make_temp_dir();
    const run_record r = awkward_run();
    const std::string text = openmetrics_text(r, analyse(r));
    std::ofstream(dir + "/pipebench.prom") << text;
    exporter node;
    const std::optional<std::string> metrics = served_from(dir, dir + "/log", node);
    ASSERT_TRUE(metrics) << slurp(dir + "/log");
    // The collector read the file without an error...
    EXPECT_NE(metrics->find("node_textfile_scrape_error 0"), std::string::npos) << *metrics;
    // ...and serves each figure as written, labels and value.
    for (const std::string family : {"pipebench_figure_median", "pipebench_figure_ci_low", "pipebench_figure_ci_high",
             "pipebench_run_"}) {
        std::vector<sample> written = samples_of(text, family);
        std::vector<sample> served = samples_of(*metrics, family);
        ASSERT_FALSE(written.empty()) << family;
        std::sort(written.begin(), written.end());
        std::sort(served.begin(), served.end());
        ASSERT_EQ(served.size(), written.size()) << family;
        for (std::size_t i = 0; i < written.size(); ++i) {
            EXPECT_EQ(served[i].name, written[i].name);
            EXPECT_EQ(served[i].labels, written[i].labels) << written[i].name;
            EXPECT_DOUBLE_EQ(served[i].value, written[i].value) << written[i].name;
        }
    }
    fs::remove_all(dir);
}

// Each sample is labelled with the name of the file the run wrote (as its
// command line gave it, either spelling), and with no carrier that would
// only repeat its contender.
TEST(OpenMetrics, ASampleNamesItsFileAndNoCarrier)
{
    const struct {
        std::vector<std::string> command_line;
        std::string file;
    } cases[] = {
        {{"pipebench", "--openmetrics", "/var/lib/node-exporter/pipe.prom"}, "pipe.prom"},
        {{"pipebench", "--rounds", "3", "--openmetrics=fifo.prom"}, "fifo.prom"},
        {{"pipebench"}, ""},
    };
    for (const auto& c : cases) {
        run_record r = fixture("run");
        r.command_line = c.command_line;
        const std::string text = openmetrics_text(r, analyse(r));
        for (const std::string family : {"pipebench_figure_", "pipebench_run_"})
            for (const sample& s : samples_of(text, family)) {
                EXPECT_EQ(s.labels.count("carrier"), 0u) << s.name;
                EXPECT_EQ(s.labels.count("file") ? s.labels.at("file") : "", c.file) << s.name;
            }
    }
}

// Two runs' files in one textfile directory, each measuring the pair: the
// exporter serves every sample of both, and says of none that it came twice
// (it would serve one, from the first file, and tell only its own log).
TEST(OpenMetrics, TwoRunsFilesInOneDirectoryAreBothServed)
{
    if (const std::string missing = missing_tools({"prometheus-node-exporter"}); !missing.empty())
        GTEST_SKIP() << missing;
    const std::string dir = make_temp_dir();
    const std::string log_dir = make_temp_dir();
    std::vector<sample> written;
    for (const std::string name : {"pipe.prom", "filter.prom"}) {
        run_record r = fixture("run");
        r.command_line = {"pipebench", "--openmetrics", dir + "/" + name};
        if (name == "filter.prom")
            for (figure& f : r.figures)
                for (double& v : f.values)
                    v *= 1.5;
        const std::string text = openmetrics_text(r, analyse(r));
        std::ofstream(dir + "/" + name) << text;
        for (sample& s : samples_of(text, "pipebench_"))
            written.push_back(std::move(s));
    }
    exporter node;
    const std::optional<std::string> metrics = served_from(dir, log_dir + "/log", node);
    ASSERT_TRUE(metrics) << slurp(log_dir + "/log");
    EXPECT_NE(metrics->find("node_textfile_scrape_error 0"), std::string::npos) << *metrics;
    std::vector<sample> served = samples_of(*metrics, "pipebench_");
    std::sort(written.begin(), written.end());
    std::sort(served.begin(), served.end());
    ASSERT_EQ(served.size(), written.size()) << slurp(log_dir + "/log");
    for (std::size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(served[i].labels, written[i].labels) << written[i].name;
        EXPECT_DOUBLE_EQ(served[i].value, written[i].value) << written[i].name;
    }
    EXPECT_EQ(slurp(log_dir + "/log").find("collected before"), std::string::npos) << slurp(log_dir + "/log");
    fs::remove_all(dir);
    fs::remove_all(log_dir);
}

} // namespace
