#pragma once

#include "model/record.h"

#include <sys/types.h>

#include <string>
#include <vector>

// One ssh connection to each host of a matrix, made once and shared by every
// session a cell opens there (ssh's connection sharing), so that a cell's pass
// does not pay for two ssh set-ups; ended with the matrix, on every path. Each
// master holds a session that ends with its standard input.
class shared_connections {
public:
    // Masters for the hosts that answered, their sockets under dir (private to
    // this run); none where the ssh command sets its own sharing.
    shared_connections(const std::string& ssh, const std::vector<host_info>& hosts, const std::string& dir);
    ~shared_connections();
    shared_connections(const shared_connections&) = delete;
    shared_connections& operator=(const shared_connections&) = delete;

    // The ssh command for every other session: through a master where there is
    // one, else a connection of its own, never a master.
    const std::string& ssh() const { return ssh_; }

private:
    struct master {
        pid_t pid;
        int input; // its standard input: closed, the master ends
    };
    std::string ssh_;
    std::vector<master> masters_;
};
