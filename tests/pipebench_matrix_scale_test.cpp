// pipebench matrix at scale, on real hosts (test_hosts): eight hosts on
// rate-limited links with one slower than the others, cells at once; and
// links with delay (vde-wirefilter) and with loss (nftables). Minutes of the
// network's time each: labelled long, left out of the default tests.

#include "matrix_hosts_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace {

using namespace matrix_hosts;

double median_of(const json& c)
{
    return c.at("median").get<double>();
}

bool noted(const json& doc, const std::string& label, const std::string& words)
{
    for (const json& n : doc["notes"])
        if (n.get<std::string>().rfind(label + ": ", 0) == 0 && n.get<std::string>().find(words) != std::string::npos)
            return true;
    return false;
}

// Eight hosts, each link at 4 gbit/s (0.5 GB/s: four such cells at once are
// well under what the processors carry here, where four at 8 gbit/s were held
// to some 0.75 GB/s each by them) and one at 3.5 gbit/s; the default rounds,
// four cells at once: the slow host is blamed both ways and no other. Each
// slot holds every host, so waits for the slow host's cell: its 14 cells one
// after another are the least a round at once can take, whatever the schedule
// (with a host twice as slow, 0.4 of a round one cell at a time).
TEST(MatrixScale, EightHostsAtOnceBlameTheSlowOneAndNoOther)
{
    test_hosts hosts(8);
    if (!hosts.unavailable().empty())
        GTEST_SKIP() << hosts.unavailable();
    ASSERT_EQ(hosts.failure(), "");
    for (int i = 0; i < 7; ++i)
        ASSERT_EQ(hosts.limit(i, "4gbit"), "");
    ASSERT_EQ(hosts.limit(7, "3500mbit"), "");
    const std::string dir = hosts.dir();
    const auto began = std::chrono::steady_clock::now();
    const outcome m = matrix(hosts, hosts.ssh_command(), {"--no-link-ceiling", "--json", dir + "/m.json"}, std::chrono::seconds(3000));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("eight hosts, cells at once: %.0f s\n", took);
    ASSERT_EQ(m.status, 0) << m.out << m.err;
    const json doc = json::parse(slurp(dir + "/m.json"));
    EXPECT_EQ(doc["cells_at_once"], 4);
    EXPECT_EQ(doc["alone_cells"].size(), 2u);
    EXPECT_EQ(doc["cells"].size(), 56u);
    const std::string slow = hosts.address(7);
    for (const json& c : doc["cells"]) {
        ASSERT_EQ(c["state"], "ok") << c.dump();
        const bool slow_cell = c["from"] == slow || c["to"] == slow;
        if (slow_cell)
            EXPECT_LT(median_of(c), 0.4375 * 1.05) << c.dump();
        else
            EXPECT_GT(median_of(c), 0.5 * 0.9) << c.dump();
    }
    EXPECT_NE(m.out.find(slow + ": slow as sender"), std::string::npos) << m.out;
    EXPECT_NE(m.out.find(slow + ": slow as receiver"), std::string::npos) << m.out;
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(m.out.find(hosts.address(i) + ": slow as"), std::string::npos) << m.out;
    // Every cell's TCP said, from both sides.
    EXPECT_EQ(doc["tcp"].size(), 56u + 2u);
    EXPECT_EQ(local_ssh_to_any(hosts), "");
    EXPECT_EQ(leftovers(hosts), "");
}

// One host 20 ms away each way, another dropping 0.5% of its packets each
// way, each found slower by a matrix of its own with the two free hosts: the
// delayed host's cells take a minute or more each (vde's switches and filter,
// in user space, carry some 50 MB/s), so its matrix has one round, beside
// which any slower cell is far below the free ones; the lossy host's loss
// costs less than that, so its matrix has the rounds that give intervals, and
// the blame is the matrix's own. This machine's congestion control, bbr,
// carries on through random loss: so the lossy host sends with reno, as cubic
// (the common default, not allowed in this machine's namespaces) would slow
// down at each loss. The notes say why: the window or the segments lost over
// the delayed link, the segments lost to and from the lossy host.
TEST(MatrixScale, ADelayedHostAndALossyHostAreSlowerAndTheNotesSayWhy)
{
    test_hosts hosts(4);
    if (!hosts.unavailable().empty())
        GTEST_SKIP() << hosts.unavailable();
    ASSERT_EQ(hosts.failure(), "");
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(hosts.limit(i, "8gbit"), "");
    ASSERT_EQ(hosts.delay(2, 20), "");
    ASSERT_EQ(hosts.loss(3, "0.5"), "");
    ASSERT_EQ(hosts.congestion(3, "reno"), "");
    const std::string dir = hosts.dir();
    const std::string a = hosts.address(0), b = hosts.address(1), far = hosts.address(2), lossy = hosts.address(3);

    const outcome lost = matrix_over(hosts, {0, 1, 3}, hosts.ssh_command(),
        {"--no-check", "--no-link-ceiling", "--warmup", "0", "--json", dir + "/lossy.json"}, std::chrono::seconds(1200));
    ASSERT_EQ(lost.status, 0) << lost.out << lost.err;
    EXPECT_NE(lost.out.find(lossy + ": slow as sender"), std::string::npos) << lost.out;
    EXPECT_EQ(lost.out.find(a + ": slow as"), std::string::npos) << lost.out;
    EXPECT_EQ(lost.out.find(b + ": slow as"), std::string::npos) << lost.out;
    const json lossy_doc = json::parse(slurp(dir + "/lossy.json"));
    for (const std::string& other : {a, b}) {
        EXPECT_TRUE(noted(lossy_doc, lossy + " -> " + other, "lost segments")) << lossy_doc["notes"].dump();
        // bbr sends on through the losses, but they are counted.
        EXPECT_TRUE(noted(lossy_doc, other + " -> " + lossy, "lost segments")) << lossy_doc["notes"].dump();
    }

    const outcome delayed = matrix_over(hosts, {0, 1, 2}, hosts.ssh_command(),
        {"--no-check", "--no-link-ceiling", "--warmup", "0", "--rounds", "1", "--cell-timeout", "400", "--json", dir + "/far.json"},
        std::chrono::seconds(1800));
    ASSERT_EQ(delayed.status, 0) << delayed.out << delayed.err;
    const json doc = json::parse(slurp(dir + "/far.json"));
    const double free = std::min(median_of(cell(doc, a, b)), median_of(cell(doc, b, a)));
    for (const std::string& other : {a, b}) {
        for (const auto& [from, to] : {std::pair{other, far}, std::pair{far, other}}) {
            SCOPED_TRACE(from + " -> " + to);
            ASSERT_EQ(cell(doc, from, to)["state"], "ok");
            EXPECT_LT(median_of(cell(doc, from, to)), 0.5 * free);
            EXPECT_TRUE(noted(doc, from + " -> " + to, "the window") || noted(doc, from + " -> " + to, "lost segments"))
                << doc["notes"].dump();
        }
    }
    // The delayed link's round trip, measured before the stream.
    for (const json& t : doc["tcp"]) {
        if (t["cell"] == a + " -> " + far) {
            EXPECT_GT(t["rtt_before_ms"].get<double>(), 39) << t.dump();
        }
    }
    EXPECT_EQ(local_ssh_to_any(hosts), "");
    EXPECT_EQ(leftovers(hosts), "");
}

} // namespace
