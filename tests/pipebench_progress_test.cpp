// The progress on standard error away from a terminal: a plain line a stage,
// and a run that will be long said before its first counted round, told by a
// fake clock.

#include "cli/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Drives the progress display with a hand-moved clock and compares everything it writes to
// standard error with an exact expected text. Each case plays one check round and the start of the
// first counted round for two contenders, so the length of the check is the only timing from which
// a forecast can come. A second test plays a far longer run with the display silenced.
struct long_case {
    const char* name;
    round_rule rule;
    double check_s; // what the check round took
    std::string said; // between the check's line and the first round's; "" for nothing
    bool told = false; // the caller said how long it takes (a matrix's budget)
};

TEST(Progress, ALongRunSaysSoBeforeItsFirstCountedRound)
{
    const auto fixed_rounds = [](int n) {
        round_rule r;
        r.rounds = n;
        return r;
    };
    const auto automatic = [](double max_time_s) {
        round_rule r;
        r.rounds_auto = true;
        r.max_time_s = max_time_s;
        return r;
    };
    const std::string stop = "; Ctrl+C stops it and keeps what was measured\n";
    // The forecast is rounds times the check's length: 12 x 72 = 864 s, told as 14 min, while 6 x
    // 50 = 300 s sits exactly on five minutes and stays silent. With automatic rounds it is 9 x
    // 100 = 900 s, below the 1800 s cap.
    const std::vector<long_case> cases{
        {"twelve long rounds", fixed_rounds(12), 72,
            "pipebench: this run will take a while: 12 rounds of about 72 s each (as the check took): about 14 min in all"
                + stop},
        {"six short rounds", fixed_rounds(6), 10, ""},
        {"just five minutes", fixed_rounds(6), 50, ""},
        {"auto, up to half an hour", automatic(1800), 100,
            "pipebench: this run will take a while: --rounds auto: at least 9 rounds of about 100 s each, or"
            " --max-time 1800 s: about 15 min in all"
                + stop},
        {"auto, quick rounds", automatic(300), 5, ""},
        {"twelve long rounds, told by the caller", fixed_rounds(12), 72, "", true},
    };
    for (const long_case& c : cases) {
        double clock = 0;
        testing::internal::CaptureStderr();
        {
            // The inner scope destroys the display before the capture is read, so whatever its
            // destructor writes is compared too.
            progress_line progress(false, c.rule, [&clock] { return clock; });
            progress.show({progress_step::stage::check, 0, 0, "pipefill | pipedrain", -1});
            // Half before each later call, so the check spans check_s in full by the first counted
            // step.
            clock += c.check_s / 2;
            progress.show({progress_step::stage::check, 0, 0, "FIFO", -1});
            clock += c.check_s / 2;
            if (c.told)
                progress.told_how_long();
            progress.show({progress_step::stage::counted, 1, c.rule.rounds_auto ? 0 : c.rule.rounds,
                "pipefill | pipedrain", -1});
            clock += 1;
            progress.show({progress_step::stage::counted, 1, c.rule.rounds_auto ? 0 : c.rule.rounds, "FIFO", -1});
        }
        // Automatic runs pass a total of 0, so their line has no "of N". Both contenders share one
        // line per stage.
        const std::string first = c.rule.rounds_auto ? "round 1" : "round 1 of " + std::to_string(c.rule.rounds);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "pipebench: check\n" + c.said + "pipebench: " + first + "\n")
            << c.name;
    }
}

TEST(Progress, QuietSaysNothing)
{
    testing::internal::CaptureStderr();
    {
        round_rule rule;
        rule.rounds = 100;
        double clock = 0;
        progress_line progress(true, rule, [&clock] { return clock; });
        progress.show("asking", "every host");
        progress.show({progress_step::stage::check, 0, 0, "pipefill | pipedrain", -1});
        // 100 rounds at 1000 s would earn the long-run notice if the display were not quiet.
        clock = 1000;
        progress.show({progress_step::stage::counted, 1, 100, "pipefill | pipedrain", -1});
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
