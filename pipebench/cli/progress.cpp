#include "cli/progress.h"

#include "analysis/stats.h"
#include "measure/proc_io.h"
#include "measure/stop_rule.h"
#include "model/units.h"
#include "block_stream.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// A small file of /proc whole, or "" where it cannot be read.
std::string read_proc(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string text;
    char buf[1024];
    ssize_t n = 0;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

// The bytes the program under a launcher has read so far: its first child's
// rchar, or -1.
long long bytes_read_under(pid_t launcher)
{
    const std::string id = std::to_string(launcher);
    const std::string children = read_proc("/proc/" + id + "/task/" + id + "/children");
    const long child = std::strtol(children.c_str(), nullptr, 10);
    if (child <= 0)
        return -1;
    return proc_io(static_cast<pid_t>(child)).rchar;
}

// In the views' unit and digits: a live rate is no more exact than a figure.
std::string rate_words(double bytes_per_s)
{
    return fixed(bytes_per_s / 1e9, unit_decimals("GB/s")) + " GB/s";
}

std::string duration_words(double s)
{
    if (s < 120)
        return fixed(std::max(1.0, s), 0) + " s";
    if (s < 5940)
        return fixed(s / 60, 0) + " min";
    return fixed(s / 3600, 1) + " h";
}

// The columns of the terminal, 80 where it cannot be told.
std::size_t columns()
{
    winsize w{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col > 0)
        return w.ws_col;
    return 80;
}

// The bytes a second over the samples kept: no rate until the readers have
// read a megabyte, so that a reader that splices (and reads nothing) shows none.
std::optional<double> rate_of(const std::vector<std::pair<double, long long>>& samples)
{
    if (samples.size() < 2 || samples.back().second < 1000000)
        return std::nullopt;
    const double dt = samples.back().first - samples.front().first;
    if (dt <= 0)
        return std::nullopt;
    return static_cast<double>(samples.back().second - samples.front().second) / dt;
}

} // namespace

std::optional<double> precision_reached(const plan& p, const run_record& record)
{
    std::vector<bool> failed(p.contenders.size());
    for (std::size_t i = 0; i < failed.size(); ++i)
        failed[i] = record.failed(i);
    std::optional<double> widest;
    for (const watched_series& w : watched(p, record, failed))
        if (w.values)
            if (const auto half = relative_half_width(summarize(*w.values, rounds_kind::until_precise)))
                widest = std::max(widest.value_or(0), *half);
    return widest;
}

progress_line::progress_line(bool quiet, const round_rule& rule, clock_fn now)
    : quiet_(quiet), terminal_(isatty(STDERR_FILENO) == 1), rule_(rule), now_(std::move(now))
{
    if (!live())
        return;
    // The sampler takes no signal: the rounds' own waits must see each one.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    sampler_ = std::thread([this] { sample(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

progress_line::~progress_line()
{
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    if (sampler_.joinable())
        sampler_.join();
    clear();
}

void progress_line::show(const std::string& stage, const std::string& what)
{
    if (quiet_)
        return;
    const std::lock_guard<std::mutex> hold(mutex_);
    stage_ = stage;
    contender_ = what;
    reached_.reset();
    rate_.reset();
    total_ = 0;
    round_began_ = -1;
    if (terminal_)
        draw();
    else if (stage != last_stage_)
        std::fprintf(stderr, "pipebench: %s\n", stage.c_str());
    last_stage_ = stage;
}

void progress_line::show(const progress_step& step, std::optional<double> reached)
{
    if (quiet_)
        return;
    const std::lock_guard<std::mutex> hold(mutex_);
    const double now = now_();
    const std::string stage = step.name();
    if (first_step_ < 0)
        first_step_ = now;
    if (step.what != progress_step::stage::counted && stage != last_pass_) {
        ++passes_before_;
        last_pass_ = stage;
    }
    if (step.what == progress_step::stage::counted && step.round != round_) {
        round_ = step.round;
        round_began_ = now;
        if (counted_began_ < 0)
            counted_began_ = now;
    }
    total_ = step.total;
    stage_ = stage;
    contender_ = step.contender;
    reached_ = reached;
    launchers_.clear();
    samples_.clear();
    rate_.reset();

    // Before the first counted round: a run that will be long says so, from
    // what the check and warm-ups took.
    if (step.what == progress_step::stage::counted && step.round == 1 && !told_long_ && passes_before_ > 0) {
        told_long_ = true;
        const double pass_s = (now - first_step_) / passes_before_;
        const double most_s = rule_.rounds_auto
            ? std::min(pass_s * static_cast<double>(MIN_ROUNDS_TO_STOP), rule_.max_time_s + pass_s)
            : pass_s * rule_.rounds;
        if (most_s > LONG_RUN_S) {
            const std::string said = rule_.rounds_auto
                ? "--rounds auto: at least " + std::to_string(MIN_ROUNDS_TO_STOP) + " rounds of about "
                    + duration_words(pass_s) + " each, or --max-time " + plain_number(rule_.max_time_s)
                    + " s: about " + duration_words(most_s) + " in all"
                : std::to_string(rule_.rounds) + " rounds of about " + duration_words(pass_s)
                    + " each (as the check took): about " + duration_words(most_s) + " in all";
            if (shown_)
                std::fputs("\r\033[K", stderr);
            shown_ = false;
            std::fprintf(stderr, "pipebench: this run will take a while: %s; Ctrl+C stops it and keeps what was"
                                 " measured\n",
                said.c_str());
        }
    }
    if (terminal_)
        draw();
    else if (stage != last_stage_)
        std::fprintf(stderr, "pipebench: %s\n", stage.c_str());
    last_stage_ = stage;
}

void progress_line::readers(const std::vector<pid_t>& launchers)
{
    if (!live())
        return;
    const std::lock_guard<std::mutex> hold(mutex_);
    launchers_ = launchers;
    samples_.clear();
    rate_.reset();
}

void progress_line::told_how_long()
{
    const std::lock_guard<std::mutex> hold(mutex_);
    told_long_ = true;
}

void progress_line::clear()
{
    const std::lock_guard<std::mutex> hold(mutex_);
    if (shown_)
        std::fputs("\r\033[K", stderr);
    shown_ = false;
    stage_.clear();
}

double progress_line::left_s(double now) const
{
    if (round_ < 1 || round_began_ < 0)
        return -1;
    // A round's time: the counted rounds done so far, else the check and warm-ups before them.
    double per_round = -1;
    if (round_ > 1)
        per_round = (round_began_ - counted_began_) / (round_ - 1);
    else if (passes_before_ > 0 && counted_began_ > first_step_)
        per_round = (counted_began_ - first_step_) / passes_before_;
    if (per_round <= 0)
        return -1;
    const double in_this = std::min(per_round, now - round_began_);
    if (total_ > 0)
        return (total_ - round_ + 1) * per_round - in_this;
    // Under auto: the rounds the interval needs, narrowing as one over the
    // root of the rounds, at least the fewest it stops at; at most the time.
    double rounds_left = static_cast<double>(MIN_ROUNDS_TO_STOP) - (round_ - 1);
    if (reached_ && round_ > 1 && rule_.precision_percent > 0) {
        const double ratio = *reached_ / rule_.precision_percent;
        rounds_left = std::max(rounds_left, std::ceil((round_ - 1) * ratio * ratio) - (round_ - 1));
    }
    const double by_rounds = std::max(1.0, rounds_left) * per_round - in_this;
    const double by_time = rule_.max_time_s - (now - counted_began_) + per_round;
    return std::max(0.0, std::min(by_rounds, by_time));
}

void progress_line::draw()
{
    if (stage_.empty())
        return;
    std::string line = "pipebench: " + stage_;
    // Under auto, the precision against its target.
    if (rule_.rounds_auto && round_ > 0 && total_ == 0)
        line += reached_ ? ", +-" + fixed(*reached_, 1) + "% of +-" + fixed(rule_.precision_percent, 1) + "%"
                         : ", no interval yet (for +-" + fixed(rule_.precision_percent, 1) + "%)";
    line += ": " + contender_;
    progress_step check;
    check.what = progress_step::stage::check;
    const bool checking = stage_ == check.name();
    // The check's rate is the checker's, slower than the carrier's: said as
    // such, with the time left of this stream by it.
    if (rate_ && checking) {
        line += ", checked at " + rate_words(*rate_);
        if (!samples_.empty() && *rate_ > 0 && static_cast<double>(samples_.back().second) < STREAM_SIZE)
            line += ", about " + duration_words((static_cast<double>(STREAM_SIZE - static_cast<std::uint64_t>(
                samples_.back().second))) / *rate_) + " left of its check";
    } else if (rate_) {
        line += ", " + rate_words(*rate_);
    }
    if (const double left = left_s(now_()); left >= 0 && !checking)
        line += ", about " + duration_words(left) + " left";
    // Kept to one row of the terminal, so that the next draw covers it whole.
    const std::size_t most = columns() - 1;
    if (line.size() > most)
        line.resize(most);
    std::fputs(("\r\033[K" + line).c_str(), stderr);
    shown_ = true;
}

void progress_line::sample()
{
    std::unique_lock<std::mutex> hold(mutex_);
    while (!ending_) {
        wake_.wait_for(hold, std::chrono::milliseconds(250));
        if (ending_)
            break;
        const std::vector<pid_t> launchers = launchers_;
        if (!launchers.empty()) {
            // /proc is read with the lock let go: the rounds never wait on it.
            hold.unlock();
            long long total = 0;
            for (const pid_t l : launchers) {
                const long long n = bytes_read_under(l);
                if (n < 0) {
                    total = -1;
                    break;
                }
                total += n;
            }
            const double at = now_();
            hold.lock();
            if (launchers == launchers_ && total >= 0) {
                samples_.emplace_back(at, total);
                // About a second of samples: a rate that follows the stream.
                if (samples_.size() > 5)
                    samples_.erase(samples_.begin());
                rate_ = rate_of(samples_);
            }
        }
        if (shown_)
            draw();
    }
}
