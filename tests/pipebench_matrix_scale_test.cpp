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
    const outcome m = matrix(hosts, hosts.ssh_command(), {"--json", dir + "/m.json"}, std::chrono::seconds(3000));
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
    std::string ssh_here;
    for (int i = 0; i < hosts.count(); ++i)
        ssh_here += local_ssh_to(hosts.address(i));
    EXPECT_EQ(ssh_here, "");
    EXPECT_EQ(leftovers(hosts), "");
}

// One host 20 ms away each way, another dropping 0.5% of its packets each
// way. The delayed link (vde's switches and filter, in user space) also drops
// what its queues cannot hold, and this machine's congestion control, bbr,
// carries on through random loss: so the lossy host sends with reno, as cubic
// (the common default, not allowed in this machine's namespaces) would slow
// down at each loss, and reno over the delayed link may not finish at all.
// Every cell of the delayed host is slower than the cells between the others,
// and so is every cell the lossy host sends; the notes say why: the window or
// the segments lost over the delayed link, the segments lost to and from the
// lossy host.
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
    const outcome m = matrix(hosts, hosts.ssh_command(),
        {"--no-check", "--warmup", "0", "--rounds", "1", "--cell-timeout", "400", "--json", dir + "/m.json"},
        std::chrono::seconds(3000));
    // The delayed link carries some 50 MB/s (vde in user space): a cell there
    // takes a minute or more. The lossy host's cells over it may time out: status 1.
    ASSERT_TRUE(m.status == 0 || m.status == 1) << m.out << m.err;
    const json doc = json::parse(slurp(dir + "/m.json"));
    const std::string a = hosts.address(0), b = hosts.address(1), far = hosts.address(2), lossy = hosts.address(3);
    const double free = std::min(median_of(cell(doc, a, b)), median_of(cell(doc, b, a)));
    for (const std::string& other : {a, b}) {
        for (const auto& [from, to] : {std::pair{other, far}, std::pair{far, other}}) {
            SCOPED_TRACE(from + " -> " + to);
            ASSERT_EQ(cell(doc, from, to)["state"], "ok");
            EXPECT_LT(median_of(cell(doc, from, to)), 0.5 * free);
            EXPECT_TRUE(noted(doc, from + " -> " + to, "the window") || noted(doc, from + " -> " + to, "lost segments"))
                << doc["notes"].dump();
        }
        SCOPED_TRACE(lossy + " -> " + other);
        ASSERT_EQ(cell(doc, lossy, other)["state"], "ok");
        EXPECT_LT(median_of(cell(doc, lossy, other)), 0.85 * free);
        EXPECT_TRUE(noted(doc, lossy + " -> " + other, "lost segments")) << doc["notes"].dump();
        // bbr sends on through the losses, but they are counted.
        EXPECT_TRUE(noted(doc, other + " -> " + lossy, "lost segments")) << doc["notes"].dump();
    }
    // Between the delayed host and the lossy one: slower, or not done in time.
    for (const auto& [from, to] : {std::pair{far, lossy}, std::pair{lossy, far}}) {
        const json& c = cell(doc, from, to);
        if (c["state"] == "ok") {
            EXPECT_LT(median_of(c), 0.5 * free) << from << " -> " << to;
        } else {
            EXPECT_EQ(c["state"], "timeout") << from << " -> " << to;
        }
    }
    // The delayed link's round trip, measured before the stream.
    for (const json& t : doc["tcp"]) {
        if (t["cell"] == a + " -> " + far) {
            EXPECT_GT(t["rtt_before_ms"].get<double>(), 39) << t.dump();
        }
    }
    std::string ssh_here;
    for (int i = 0; i < hosts.count(); ++i)
        ssh_here += local_ssh_to(hosts.address(i));
    EXPECT_EQ(ssh_here, "");
    EXPECT_EQ(leftovers(hosts), "");
}

} // namespace
