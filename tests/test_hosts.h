#pragma once

#include <string>
#include <vector>

// Hosts for a test, on this machine: network namespaces on a bridge, each
// with an sshd of the test's own that puts the programs under test on PATH
// (hosts.sh). Made by the constructor, gone with the destructor: the sshds,
// every process in the namespaces, the namespaces, links and bridge, and the
// directory of keys and configurations. Hosts are numbered from 0.
//
//     test_hosts hosts(3);
//     REQUIRE_TEST_HOSTS(hosts);
class test_hosts {
public:
    // count hosts with pipefill, pipedrain, pipebench and the programs given on
    // their PATH, through a directory of links to them (bin_dir). The hosts
    // behind_one_link sit on a bridge of their own, joined to the others' by
    // one link: cells at once from them to the others, or from the others to
    // them, share it.
    explicit test_hosts(int count, const std::vector<std::string>& programs = {},
        const std::vector<int>& behind_one_link = {});
    ~test_hosts();
    test_hosts(const test_hosts&) = delete;
    test_hosts& operator=(const test_hosts&) = delete;

    // Why hosts cannot be made here (not root, no sshd, ssh, ip or network
    // namespaces): the test skips. "" where they can.
    const std::string& unavailable() const { return unavailable_; }
    // Why they could not be brought up where they can be: the test fails. "".
    const std::string& failure() const { return failure_; }

    int count() const { return count_; }
    // Host i's numeric IPv4 address, as its sshd listens on it.
    std::string address(int i) const;
    // This machine's address on the hosts' bridge: where connections from here come from.
    std::string bridge_address() const;
    // The network namespace that is host i, for ip netns exec; its host name too.
    std::string namespace_name(int i) const;
    // "ssh -F DIR/ssh_config": reaches every host by its address, as root, by
    // key, with the hosts' keys known and checked, never asking.
    std::string ssh_command() const;
    // ssh_command's words with host i's address and a command after them.
    std::vector<std::string> ssh(int i, const std::string& command) const;
    // The directory of keys and configurations; bin_dir is on the hosts' PATH.
    const std::string& dir() const { return dir_; }
    std::string bin_dir() const { return dir_ + "/bin"; }

    // Host i's link both ways at rate (tc's units: "2gbit"; "off" takes it
    // away); stop its sshd; restart it with a PATH that lacks bin_dir. Each
    // says what failed, or "".
    std::string limit(int i, const std::string& rate) const;
    // The one link the hosts behind_one_link share, both ways at rate.
    std::string share(const std::string& rate) const;
    // Host i's link through a filter that holds each packet ms milliseconds
    // each way (vde-wirefilter); host i dropping percent of its packets each
    // way (nftables); host i's TCP congestion control. Each says what failed, or "".
    std::string delay(int i, int ms) const;
    std::string loss(int i, const std::string& percent) const;
    std::string congestion(int i, const std::string& name) const;
    std::string stop(int i) const;
    std::string bare(int i) const;

private:
    // hosts.sh with these words after it: its status and all it said.
    std::string run_script(const std::vector<std::string>& words) const;

    int count_ = 0;
    std::string dir_;
    std::string net_;
    std::string unavailable_;
    std::string failure_;
};

// In a test's body: the test skips where the hosts cannot be made here
// (unavailable) and fails where they could not be brought up (failure).
#define REQUIRE_TEST_HOSTS(hosts)                                                                                      \
    do {                                                                                                               \
        if (!(hosts).unavailable().empty())                                                                            \
            GTEST_SKIP() << (hosts).unavailable();                                                                     \
        ASSERT_EQ((hosts).failure(), "");                                                                              \
    } while (0)
