// pipebench(1)'s options, carriers and sweeps are the tables': every row is in
// the usage text, the completion the build made and the page the build made,
// and a row added is in all three with no other edit.

#include "cli/commands.h"
#include "cli/completion.h"
#include "cli/manual.h"
#include "cli/options.h"
#include "hosts/inventory.h"
#include "measure/carriers.h"
#include "measure/sweeps.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string file_text(const char* path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The part of text from the line begun by head to the next line begun by
// next, or to its end.
std::string part(const std::string& text, const std::string& head, const std::string& next)
{
    const std::size_t from = text.find(head);
    if (from == std::string::npos)
        return "";
    const std::size_t to = text.find(next, from + head.size());
    return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The options --help lists for a command: the run's before the carriers, each
// other's under "WORD takes:".
std::set<std::string> help_options(const std::string& usage, const command_row& c)
{
    const std::string lines = *c.word ? part(usage, "\n" + std::string(c.word) + " takes:\n", "\n\n")
                                      : part(usage, "\n\n  --", "\nCarriers:");
    std::set<std::string> names;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("  --", 0) == 0)
            names.insert(line.substr(2, line.find(' ', 2) - 2));
    return names;
}

// The options the completion offers a command: the words of its case.
std::set<std::string> completed_options(const std::string& script, const command_row& c)
{
    const std::string head = *c.word ? "    " + std::string(c.word) + ") options='" : "    *) command=; options='";
    const std::string line = part(script, head, "'");
    std::set<std::string> names;
    std::istringstream in(line.substr(line.empty() ? 0 : head.size()));
    for (std::string word; in >> word;)
        names.insert(word);
    return names;
}

// The entry of OPTIONS that name heads: its heading line and body.
std::string manual_entry(const std::string& options, const std::string& name)
{
    const std::string bold = "\\fB" + roff_text(name) + "\\fR";
    std::size_t at = 0;
    while ((at = options.find(".TP\n", at)) != std::string::npos) {
        at += 4;
        const std::string heading = options.substr(at, options.find('\n', at) - at);
        if (heading.rfind(bold + " ", 0) == 0 || heading.rfind(bold + ",", 0) == 0 || heading == bold
            || heading.find(", " + bold) != std::string::npos)
            return options.substr(at, options.find("\n.TP\n", at) - at);
    }
    return "";
}

std::vector<completed_command> completed(std::span<const command_row> rows)
{
    std::vector<completed_command> listed;
    for (const command_row& c : rows)
        if (c.word && c.listed)
            listed.push_back({c.word, options_bit(c), c.words});
    return listed;
}

std::string set_nothing(options&, const std::string&)
{
    return "";
}

} // namespace

// Each option that --help lists for a command, the completion offers that
// command and the built page has an entry for, naming the command where it is
// not the run's: over every row, so that a row added is held to all three.
TEST(Manual, EveryOptionRowIsInTheHelpTheCompletionAndThePage)
{
    const std::string usage = usage_text();
    const std::string script = file_text(COMPLETION_FILE);
    const std::string page = file_text(MANUAL_PAGE);
    const std::string options = part(page, ".SH OPTIONS\n", "\n.SH ");
    ASSERT_FALSE(script.empty());
    ASSERT_FALSE(options.empty());
    int rows = 0;
    for (const option_spec& s : option_specs()) {
        if (s.help.empty() || s.commands == FOR_ALL)
            continue;
        ++rows;
        const std::string entry = manual_entry(options, s.name);
        EXPECT_NE(entry, "") << s.name << " has no entry in the page";
        for (const command_row& c : commands()) {
            if (!c.word || !(options_bit(c) & s.commands))
                continue;
            EXPECT_TRUE(help_options(usage, c).contains(s.name)) << s.name << " not in --help of " << c.called;
            EXPECT_TRUE(completed_options(script, c).contains(s.name)) << s.name << " not completed for " << c.called;
            if (*c.word) {
                EXPECT_NE(entry.find("\\fB" + roff_text(c.word) + "\\fR"), std::string::npos)
                    << s.name << "'s entry does not name " << c.word << ":\n" << entry;
            }
        }
    }
    EXPECT_GT(rows, 30);
    // The page was filled whole: no line of the source's left for the tables.
    EXPECT_EQ(page.find("\n@"), std::string::npos);
}

// A row the table gains is in the help, the completion and the manual, each
// made from a table with it, with no edit but the row.
TEST(Manual, ARowAddedIsInTheHelpTheCompletionAndThePage)
{
    std::vector<option_spec> specs(option_specs().begin(), option_specs().end());
    specs.push_back({"--added-here", "N", "a row the test adds\n(over two lines)", FOR_MATRIX, set_nothing});
    specs.push_back({"--added-too", "", "a row with an entry of its own", FOR_RUN | FOR_COMPARE, set_nothing,
        "An entry of its own,\n.B as roff."});

    EXPECT_NE(option_lines(FOR_MATRIX, specs).find("  --added-here N    a row the test adds\n"), std::string::npos);
    EXPECT_NE(option_lines(FOR_COMPARE, specs).find("  --added-too       a row with"), std::string::npos);
    const std::string script = bash_completion(completed(commands()), specs);
    for (const command_row& c : commands()) {
        if (!c.word || !c.listed)
            continue;
        const std::set<std::string> offered = completed_options(script, c);
        EXPECT_EQ(offered.contains("--added-here"), (options_bit(c) & FOR_MATRIX) != 0) << c.called;
        EXPECT_EQ(offered.contains("--added-too"), (options_bit(c) & (FOR_RUN | FOR_COMPARE)) != 0) << c.called;
    }
    const std::string manual = manual_options(specs, commands());
    EXPECT_NE(manual.find(".TP\n\\fB\\-\\-added\\-here\\fR \\fIN\\fR\n"
                          "For \\fBmatrix\\fR:\na row the test adds (over two lines).\n"),
        std::string::npos)
        << manual;
    EXPECT_NE(manual.find(".TP\n\\fB\\-\\-added\\-too\\fR\nAn entry of its own,\n.B as roff.\n"
                          "Also for \\fBcompare\\fR.\n"),
        std::string::npos)
        << manual;
}

// Rows of one name are one entry, each text said for its commands; rows side
// by side with one text are one entry under both names.
TEST(Manual, RowsOfOneNameOrOneTextAreOneEntry)
{
    const option_spec rows[] = {
        {"--wait", "S", "wait S seconds", FOR_RUN, set_nothing},
        {"--csv", "", "", FOR_RUN | FOR_MATRIX, set_nothing, "Print CSV, or Markdown."},
        {"--markdown", "", "", FOR_RUN | FOR_MATRIX, set_nothing, "Print CSV, or Markdown."},
        {"--wait", "S", "end after S seconds", FOR_RECEIVE | FOR_SEND, set_nothing},
        {"--hidden", "", "", FOR_RUN, set_nothing},
    };
    EXPECT_EQ(manual_options(rows, commands()),
        ".TP\n\\fB\\-\\-wait\\fR \\fIS\\fR\nWait S seconds.\n"
        ".IP\nFor \\fBreceive\\fR and \\fBsend\\fR:\nend after S seconds.\n"
        ".TP\n\\fB\\-\\-csv\\fR, \\fB\\-\\-markdown\\fR\nPrint CSV, or Markdown.\nAlso for \\fBmatrix\\fR.\n");
}

// The headings' values: a placeholder italic, a word to type bold, the signs
// plain; text escaped so that roff shows it as it stands.
TEST(Manual, TextIsShownAsItStands)
{
    const struct {
        const char* value;
        const char* heading;
    } cases[] = {
        {"N|auto", "\\fB\\-\\-x\\fR \\fIN\\fR|\\fBauto\\fR"},
        {"LO-HI", "\\fB\\-\\-x\\fR \\fILO\\fR\\-\\fIHI\\fR"},
        {"A[,B]", "\\fB\\-\\-x\\fR \\fIA\\fR[,\\fIB\\fR]"},
        {"P%", "\\fB\\-\\-x\\fR \\fIP\\fR%"},
    };
    for (const auto& c : cases) {
        const option_spec row{"--x", c.value, "h", FOR_RUN, set_nothing};
        EXPECT_EQ(manual_options({&row, 1}, commands()), std::string(".TP\n") + c.heading + "\nH.\n") << c.value;
    }
    EXPECT_EQ(roff_text("a-b \\n\n.not a request\n'nor this"), "a\\-b \\en\n\\&.not a request\n\\&'nor this");
}

// SWEEPS holds each parameter with the range its table takes; the page's
// sections come only from lines the source names, each once.
TEST(Manual, TheSweepsAreTheTablesAndTheSourceNamesEachSection)
{
    const std::string sweeps = part(file_text(MANUAL_PAGE), ".SH SWEEPS\n", "\n.SH ");
    EXPECT_NE((sweeps + "\n").find(manual_sweeps(sweep_parameters())), std::string::npos);
    for (const sweep_parameter_info& p : sweep_parameters())
        EXPECT_NE(sweeps.find(".TP\n.B " + roff_text(p.axis.name) + "\n"), std::string::npos) << p.axis.name;
    EXPECT_NE(manual_sweeps(sweep_parameters()).find("values from 1 to 256.\n"), std::string::npos);

    std::string error;
    EXPECT_EQ(fill_manual(".TH X\n@SYNOPSIS@\n@OPTIONS@\n@CARRIERS@\n", error), std::nullopt);
    EXPECT_EQ(error, "no line @SWEEPS@");
    EXPECT_EQ(fill_manual("@SYNOPSIS@\n@OPTIONS@\n@CARRIERS@\n@SWEEPS@\n@EXAMPLES@\n", error), std::nullopt);
    EXPECT_EQ(error, "no section of the tables is @EXAMPLES@");
    EXPECT_EQ(fill_manual("@OPTIONS@\n@OPTIONS@\n@CARRIERS@\n@SWEEPS@\n", error), std::nullopt);
    EXPECT_EQ(error, "@OPTIONS@ twice");
    const auto page = fill_manual(".SH A\n@CARRIERS@\n.SH B\n@OPTIONS@\n@SWEEPS@\n@SYNOPSIS@\n@QUANTITIES@\n", error);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->substr(0, 15), ".SH A\n.TP\n.B pi");
}

// A usage line in roff: what is typed bold, placeholders italic, the rest
// plain; a bracket's option and value kept on one line.
TEST(Manual, AUsageLineIsTypedWordsBoldAndPlaceholdersItalic)
{
    const struct {
        const char* usage;
        const char* roff;
    } cases[] = {
        {"--rounds", "\\fB\\-\\-rounds\\fR"},
        {"N|auto", "\\fIN\\fR|\\fBauto\\fR"},
        {"LO-HI", "\\fILO\\fR\\-\\fIHI\\fR"},
        {"pipebench compare BASELINE.json OTHER.json...",
            "\\fBpipebench\\fR \\fBcompare\\fR \\fIBASELINE.json\\fR \\fIOTHER.json\\fR..."},
        {"[--accept-timeout S]", "[\\fB\\-\\-accept\\-timeout\\fR\\ \\fIS\\fR]"},
        {"HOST[=ADDR]... [--hosts FILE]...",
            "\\fIHOST\\fR[=\\fIADDR\\fR]... [\\fB\\-\\-hosts\\fR\\ \\fIFILE\\fR]..."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(usage_roff(c.usage), c.roff) << c.usage;
    const std::string synopsis = manual_synopsis(commands());
    for (const command_row& c : commands()) {
        if (c.word && *c.word) {
            EXPECT_NE(synopsis.find("\\fBpipebench\\fR \\fB" + roff_text(c.word) + "\\fR"), std::string::npos) << c.word;
        }
    }
}

// A hosts file's formats are --hosts' words: each in the help and the page,
// so that a format added is told without another edit.
TEST(Manual, EachHostsFileFormatIsInTheHelpAndThePage)
{
    const std::string page = file_text(MANUAL_PAGE);
    for (const inventory_format& f : inventory_formats()) {
        EXPECT_NE(usage_text().find(std::string(f.help).substr(0, std::string(f.help).find('\n'))), std::string::npos)
            << f.help;
        EXPECT_NE(page.find(f.manual), std::string::npos) << f.manual;
    }
}

// The commands' table and the page's prose meet: each command a word picks
// has its line in SYNOPSIS and its part of DESCRIPTION, so that a command
// added is not left out of the page.
TEST(Manual, EveryCommandHasItsSynopsisAndItsPart)
{
    const std::string page = file_text(MANUAL_PAGE);
    const std::string synopsis = part(page, ".SH SYNOPSIS\n", "\n.SH ") + "\n";
    const std::string description = part(page, ".SH DESCRIPTION\n", "\n.SH ");
    for (const command_row& c : commands()) {
        if (!c.word || !*c.word)
            continue;
        const std::string word = roff_text(c.word);
        const bool listed = synopsis.find("\\fBpipebench\\fR \\fB" + word + "\\fR") != std::string::npos;
        EXPECT_TRUE(listed) << c.word << " has no line in SYNOPSIS";
        bool told = false;
        std::istringstream in(description);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(".SS ", 0) == 0 && (line + ",").find(" " + word + ",") != std::string::npos)
                told = true;
        EXPECT_TRUE(told) << c.word << " has no part of DESCRIPTION";
    }
}
