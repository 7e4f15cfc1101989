#include "hosts/cell_runner.h"

#include "hosts/addresses.h"
#include "measure/process.h"
#include "measure/children.h"
#include "measure/scratch.h"

#include "write_all.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace {

using clock = std::chrono::steady_clock;

double seconds_since(clock::time_point from)
{
    return std::chrono::duration<double>(clock::now() - from).count();
}

// A line to a host's standard input; a host gone already fails its side, as said later.
void give(int fd, const std::string& line)
{
    write_all(fd, line.data(), line.size());
}

// One pass of a cell: its two hosts, each one's standard input taking the
// secret, then staying open until both ends are done, or one failed.
class flight {
public:
    // scratch_dir: where its standard error is kept apart from the others'; "":
    // in the local runner's file.
    flight(const process_runner& local, const host_link& link, runner::stage s, const std::string& scratch_dir)
        : local_(local), link_(link), secret_(cell_secret() + "\n"), began_(clock::now())
    {
        if (!scratch_dir.empty())
            errors_.fd = scratch::unnamed_file(scratch_dir, O_APPEND);
        receiver_ = local_.start({s == runner::stage::check ? link.checker : link.receiver}, to_receiver_.read,
            out_.write, errors_.fd);
        to_receiver_.close_read();
        give(to_receiver_.write, secret_);
        out_.close_write();
    }
    flight(const flight&) = delete;
    flight& operator=(const flight&) = delete;

    pollfd receiver_watch() const { return {receiver_done_ ? -1 : out_.read, POLLIN, 0}; }
    pollfd sender_watch() const { return {sender_done_ ? -1 : sender_.report, POLLIN, 0}; }
    bool running() const { return !receiver_done_ || !sender_done_; }

    // What poll saw of the receiver's output and the sender's report. One side
    // that fails ends the other through its standard input.
    void on_ready(short receiver_events, short sender_events)
    {
        if (!receiver_done_ && receiver_events) {
            char chunk[4096];
            const ssize_t n = read(out_.read, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                return;
            if (n > 0) {
                said_.append(chunk, std::min(static_cast<std::size_t>(n), MOST_SAID - std::min(MOST_SAID, said_.size())));
                if (!has_port_)
                    take_port();
                return;
            }
            receiver_ended();
        }
        if (!sender_done_ && sender_events) {
            sender_done_ = true;
            result_.writer = local_.finish(sender_);
            result_.link_info += read_all(sender_out_.read, MOST_SAID);
            if (result_.writer.status != 0)
                stop_both();
        }
        if (receiver_done_ && sender_done_ && result_.wall_s == 0 && has_port_ && !no_port_) {
            stop_both();
            result_.wall_s = seconds_since(began_);
        }
    }

    // Its result, once both ends are done; shared: the local runner's errors.
    pipeline_result take(const std::string& shared)
    {
        stop_both();
        // The receiver's lines on its connection follow the drain's report.
        for (std::size_t at = said_.find(TCP_LINE_PREFIX); at != std::string::npos; at = said_.find(TCP_LINE_PREFIX)) {
            const std::size_t end = said_.find('\n', at);
            const std::size_t stop = end == std::string::npos ? said_.size() : end + 1;
            result_.link_info += said_.substr(at, stop - at);
            said_.erase(at, stop - at);
        }
        result_.out = said_;
        result_.errors = errors_.fd < 0 ? shared : local_.take_errors(errors_.fd);
        return std::move(result_);
    }

private:
    // The receiver's first line is its port, then the sender starts; without
    // one it has failed, and says why.
    void take_port()
    {
        const std::size_t newline = said_.find('\n');
        if (newline == std::string::npos)
            return;
        const std::optional<std::uint16_t> port = parse_port(said_.substr(0, newline));
        said_.erase(0, newline + 1);
        has_port_ = true;
        result_.login_s = seconds_since(began_);
        if (!port) {
            no_port_ = true;
            stop_both();
            return;
        }
        sender_ = local_.start({link_.sender(*port)}, to_sender_.read, sender_out_.write, errors_.fd);
        sender_out_.close_write();
        sender_done_ = false;
        to_sender_.close_read();
        give(to_sender_.write, secret_);
    }

    void receiver_ended()
    {
        receiver_done_ = true;
        result_.reader = local_.finish(receiver_);
        if (!has_port_ || no_port_) {
            stop_both();
            if (result_.reader.status == 0)
                result_.reader.status = 1;
        } else if (result_.reader.status != 0) {
            stop_both();
        }
    }

    void stop_both()
    {
        to_receiver_.close_write();
        to_sender_.close_write();
    }

    struct own_file {
        int fd = -1;
        ~own_file()
        {
            if (fd >= 0)
                close(fd);
        }
    };

    const process_runner& local_;
    const host_link& link_;
    own_file errors_; // its own, so that one cell's lines are not another's
    std::string secret_;
    clock::time_point began_;
    pipe_ends to_receiver_;
    pipe_ends to_sender_;
    pipe_ends out_;
    pipe_ends sender_out_;
    process_runner::started receiver_{-1, -1};
    process_runner::started sender_{-1, -1};
    std::string said_;
    bool receiver_done_ = false;
    bool sender_done_ = true; // until it starts
    bool has_port_ = false;   // the receiver's first line has come
    bool no_port_ = false;    // and was not a port
    pipeline_result result_;
};

} // namespace

std::vector<pipeline_result> cell_runner::run(const contender& c, stage s, double timeout_s)
{
    if (const host_link* link = link_of(c))
        return run_timed({link}, s, timeout_s, true);
    return local_.run(c, s, timeout_s);
}

std::vector<std::vector<pipeline_result>> cell_runner::run_at_once(
    const std::vector<const contender*>& cs, stage s, double timeout_s)
{
    std::vector<const host_link*> links;
    for (const contender* c : cs)
        if (const host_link* link = link_of(*c))
            links.push_back(link);
    // Only cells between hosts run at once here.
    if (links.size() != cs.size())
        return runner::run_at_once(cs, s, timeout_s);
    std::vector<std::vector<pipeline_result>> each;
    for (pipeline_result& r : run_timed(links, s, timeout_s, false))
        each.push_back({std::move(r)});
    return each;
}

std::vector<pipeline_result> cell_runner::run_timed(
    const std::vector<const host_link*>& links, stage s, double timeout_s, bool alone) const
{
    bool late = false;
    std::vector<pipeline_result> results = run_bounded(timeout_s, links.size(), [&] {
        const scratch::one_group together;
        return run_links(links, s);
    }, late);
    // The deadline stops the whole slot: a cell that had ended well before it is kept.
    if (late)
        for (pipeline_result& r : results)
            if (alone || !r.ok() || r.wall_s == 0)
                r.timed_out_after_s = timeout_s;
    return results;
}

std::vector<pipeline_result> cell_runner::run_links(const std::vector<const host_link*>& links, stage s) const
{
    std::vector<std::unique_ptr<flight>> flights;
    for (const host_link* link : links)
        flights.push_back(std::make_unique<flight>(local_, *link, s, links.size() == 1 ? "" : scratch_dir_));
    // Read as they come: a host that does not answer holds up none of the others.
    std::vector<pollfd> watch(2 * flights.size());
    for (;;) {
        bool waiting = false;
        for (std::size_t k = 0; k < flights.size(); ++k) {
            watch[2 * k] = flights[k]->receiver_watch();
            watch[2 * k + 1] = flights[k]->sender_watch();
            waiting = waiting || flights[k]->running();
        }
        if (!waiting)
            break;
        if (poll(watch.data(), watch.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        for (std::size_t k = 0; k < flights.size(); ++k)
            flights[k]->on_ready(watch[2 * k].revents, watch[2 * k + 1].revents);
    }
    const std::string shared = links.size() == 1 ? local_.take_errors() : "";
    std::vector<pipeline_result> results;
    for (const auto& f : flights)
        results.push_back(f->take(shared));
    return results;
}
