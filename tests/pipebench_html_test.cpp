// The page of --html as a browser shows it: headless Chromium renders the page
// of a run, a sweep, a matrix, a comparison and a history; the screenshot is not blank,
// the page's text holds every figure of its tables, and the page fetches and
// runs nothing.

#include "analysis/comparison.h"
#include "analysis/run_analysis.h"
#include "measure/process.h"
#include "views/compare_view.h"
#include "views/history_view.h"
#include "views/forms.h"
#include "views/captions.h"
#include "views/rows.h"
#include "views/run_view.h"

#include "support.h"
#include "view_records.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

const view_form& html_form()
{
    for (const view_form& f : view_forms())
        if (std::string(f.option) == "--html")
            return f;
    throw std::runtime_error("no --html in the table of views");
}

class Page : public ::testing::Test {
protected:
    void SetUp() override
    {
        chromium_ = find_program("chromium");
        if (chromium_.empty())
            GTEST_SKIP() << "needs chromium (scripts/install-deps installs it)";
        dir_ = make_temp_dir();
    }

    void TearDown() override
    {
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    // Chromium with a profile of its own, no sandbox (root), its output in a file.
    int browse(const std::vector<std::string>& args, const std::string& out, const std::string& size = "1000,1400")
    {
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" >'" + out + "' 2>/dev/null", "sh", chromium_,
            "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--user-data-dir=" + dir_ + "/profile",
            "--window-size=" + size};
        argv.insert(argv.end(), args.begin(), args.end());
        const int status = wait_exit(spawn(argv, {CLOSED, CLOSED, 2}), std::chrono::seconds(90));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string screenshot(const std::string& page, const std::string& name)
    {
        const std::string png = dir_ + "/" + name + ".png";
        EXPECT_EQ(browse({"--screenshot=" + png, "file://" + page}, dir_ + "/" + name + ".log"), 0) << page;
        return slurp(png);
    }

    std::string page_of(const std::string& name, const view_source& source)
    {
        const std::string path = dir_ + "/" + name + ".html";
        std::ofstream(path) << html_form().render(source);
        return path;
    }

    // The page as the browser read it, and its screenshot against a blank one.
    void expect_shown(const std::string& name, const view_source& source)
    {
        const std::string page = page_of(name, source);
        const std::string html = slurp(page);
        // Nothing is fetched and nothing runs: no script, no link out.
        for (const char* banned : {"<script", "src=", "href=", "@import", "url(http"})
            EXPECT_EQ(html.find(banned), std::string::npos) << name << ": " << banned;

        const std::string dom_file = dir_ + "/" + name + ".dom";
        ASSERT_EQ(browse({"--dump-dom", "file://" + page}, dom_file), 0) << name;
        const std::string dom = slurp(dom_file);
        ASSERT_NE(dom.find("<svg"), std::string::npos) << name << ": the chart is not in the page";
        // Every cell the table shows, as it shows it.
        for (const block& b : source.doc.blocks) {
            for (const auto& row : b.grid.rows) {
                for (const std::size_t c : shown_columns(b.grid)) {
                    const std::string text = c < row.size() ? row[c].text : "";
                    EXPECT_NE(dom.find(xml_text(text)), std::string::npos) << name << ": " << text;
                }
            }
            // What the chart's caption says is there, wrapped: each of its words.
            for (const std::string& line : b.lines) {
                if (!b.told_by_chart) {
                    EXPECT_NE(dom.find(xml_text(line)), std::string::npos) << name << ": " << line;
                    continue;
                }
                std::istringstream words(line);
                for (std::string word; words >> word;)
                    EXPECT_NE(dom.find(xml_text(word)), std::string::npos) << name << ": " << word;
            }
        }

        const std::string shot = screenshot(page, name);
        ASSERT_GT(shot.size(), 8u) << name;
        EXPECT_EQ(shot.substr(1, 3), "PNG") << name;
        // A page of tables and a chart compresses far worse than white.
        EXPECT_GT(shot.size(), 8 * blank_.size()) << name << ": " << shot.size() << " bytes, blank " << blank_.size();
    }

    void take_blank()
    {
        const std::string path = dir_ + "/blank.html";
        std::ofstream(path) << "<!DOCTYPE html><html><head><title>blank</title></head><body></body></html>\n";
        blank_ = screenshot(path, "blank");
        ASSERT_GT(blank_.size(), 0u);
    }

    // Text as it stands in the page: escaped as the page escapes it.
    static std::string xml_text(const std::string& text)
    {
        std::string out;
        for (const char c : text)
            out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
        return out;
    }

    std::string chromium_;
    std::string dir_;
    std::string blank_;
};

TEST_F(Page, ARunASweepAMatrixAndAComparisonAreShown)
{
    take_blank();
    const run_record run = fixture("run");
    const analysis run_a = analyse(run);
    expect_shown("run", run_source(run, run_a));

    const run_record sweep = fixture("sweep");
    const analysis sweep_a = analyse(sweep);
    expect_shown("sweep", run_source(sweep, sweep_a));

    const run_record matrix = matrix_record();
    const analysis matrix_a = analyse(matrix);
    expect_shown("matrix", run_source(matrix, matrix_a));

    const comparison_report report
        = compare_records({{"run.json"}, {fixture("run")}}, {{{"run-after.json"}, {fixture("run-after")}}});
    expect_shown("compare", compare_source(report, compare_document(report)));
}

// A history: twenty nights of the saved run, the last ten 10% slower.
TEST_F(Page, AHistoryIsShown)
{
    take_blank();
    std::vector<saved_run> nights;
    for (int d = 0; d < 20; ++d) {
        run_record r = fixture("run");
        r.date = "2026-11-" + std::string(d < 9 ? "0" : "") + std::to_string(d + 1) + "T03:00:00Z";
        for (figure& f : r.figures)
            for (double& v : f.values)
                v *= (f.what == quantity::throughput ? (d < 10 ? 1 : 0.9) : 1) * (1 + 0.003 * ((d * 7) % 5));
        nights.push_back({"night-" + std::to_string(d) + ".json", r});
    }
    const history_report report = read_history(nights, {"--json"}, "2027-01-01T00:00:00Z");
    expect_shown("history", history_source(report, history_document(report)));
}

// The first screen of a run's page, at 1280x800: the answer's lines and the
// whole chart are there before any scrolling. The page itself runs nothing;
// a copy of it here takes a script that writes where each thing lies.
TEST_F(Page, TheAnswerAndTheChartAreInTheFirstScreen)
{
    const run_record run = fixture("run");
    const analysis a = analyse(run);
    const std::vector<std::string> answer = run_headline(run, a);
    ASSERT_EQ(answer.size(), 3u);
    const std::string page = page_of("run", run_source(run, a));
    std::string html = slurp(page);
    const std::string measure = "<script>addEventListener('load', () => {"
                                " const out = document.createElement('pre'); out.id = 'where';"
                                " const place = (what, e) => { const r = e.getBoundingClientRect();"
                                "   out.textContent += what + ' ' + Math.round(r.top) + ' ' + Math.round(r.bottom) + ' '"
                                "     + e.textContent.trim().split('\\n')[0] + '\\n'; };"
                                " document.querySelectorAll('p.answer').forEach(e => place('answer', e));"
                                " place('chart', document.querySelector('figure svg'));"
                                " document.body.appendChild(out); });</script>";
    html.insert(html.find("</body>"), measure);
    const std::string measured = dir_ + "/measured.html";
    std::ofstream(measured) << html;
    const std::string dom_file = dir_ + "/measured.dom";
    ASSERT_EQ(browse({"--dump-dom", "file://" + measured}, dom_file, "1280,800"), 0);
    const std::string dom = slurp(dom_file);
    const std::size_t at = dom.find("<pre id=\"where\">");
    ASSERT_NE(at, std::string::npos) << dom.substr(0, 400);
    std::istringstream where(dom.substr(at + 16, dom.find("</pre>", at) - at - 16));
    std::vector<std::string> answer_lines;
    bool chart = false;
    for (std::string what; where >> what;) {
        int top = 0;
        int bottom = 0;
        where >> top >> bottom;
        std::string text;
        std::getline(where, text);
        EXPECT_GE(top, 0) << what << text;
        EXPECT_LE(bottom, 800) << what << ": below the first screen:" << text;
        if (what == "answer")
            answer_lines.push_back(text.substr(1));
        chart = chart || what == "chart";
        // Nothing of the detail comes before the chart.
        if (what == "chart") {
            EXPECT_GT(top, 50);
        }
    }
    std::vector<std::string> escaped;
    for (const std::string& line : answer)
        escaped.push_back(xml_text(line));
    EXPECT_EQ(answer_lines, escaped);
    EXPECT_TRUE(chart);
    // The machine line once, in the chart's caption.
    const std::string shown = slurp(page);
    const std::string machine = xml_text(machine_line(run).substr(0, 40));
    EXPECT_NE(shown.find(machine), std::string::npos);
    EXPECT_EQ(shown.find("<p>" + machine), std::string::npos) << "the machine line twice";
    // A screenshot at that size, for a person to look at: not blank.
    const std::string png = dir_ + "/first-screen.png";
    EXPECT_EQ(browse({"--screenshot=" + png, "file://" + page}, dir_ + "/shot.log", "1280,800"), 0);
    if (const char* keep = std::getenv("PIPEBENCH_KEEP_SCREENSHOT"))
        fs::copy_file(png, keep, fs::copy_options::overwrite_existing);
}

} // namespace
