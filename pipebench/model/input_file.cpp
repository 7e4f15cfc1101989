/*
 * Reads a whole file, device or FIFO into a string, bounded both in bytes and in time. One loop
 * alternates poll and read on a non-blocking descriptor, with two clocks running: one restarts at
 * each chunk, the other counts from the start. End of file is the only way to a result; other
 * exits set error, and the descriptor is closed on each path.
 */
#include "model/input_file.h"

#include "model/units.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

std::string input_bound_text(std::size_t most)
{
    // The shift drops the remainder: a bound of 1536 KiB reads "1 MiB".
    return most >= (1u << 20) ? std::to_string(most >> 20) + " MiB" : std::to_string(most >> 10) + " KiB";
}

std::optional<std::string> read_input(
    const std::string& path, std::size_t most, std::string& error, double wait_s, double whole_s)
{
    // Not blocking: opening a FIFO would wait for a writer that may never come.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    struct stat st{};
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        error = "is a directory";
        return std::nullopt;
    }
    // A FIFO opened so reports no hang-up until a writer has come and gone, so
    // poll waits for the first writer as for its bytes; a file is ready at once.
    using clock = std::chrono::steady_clock;
    const auto wait = std::chrono::duration<double>(wait_s);
    std::string text;
    char chunk[65536];
    const auto began = clock::now();
    const auto whole = std::chrono::duration<double>(whole_s);
    auto last = began;
    for (;;) {
        const auto now = clock::now();
        // The limit with less time left sets both the timeout and the message. With 10 s and 30 s,
        // a last chunk at 25 s leaves 5 s of the whole against 10 s of waiting, so the whole runs
        // out first.
        const bool whole_first = whole - (now - began) < wait - (now - last);
        const double left_ms = std::chrono::duration<double, std::milli>(
            whole_first ? whole - (now - began) : wait - (now - last)).count();
        pollfd ready{fd, POLLIN, 0};
        // The cast truncates, so 1 is added: with 0.4 ms left, poll would otherwise get 0 and
        // report a timeout early.
        const int polled = left_ms <= 0 ? 0 : poll(&ready, 1, static_cast<int>(left_ms) + 1);
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled == 0) {
            error = whole_first ? "not whole within " + fixed(whole_s, 0) + " s"
                                : "nothing came within " + fixed(wait_s, 0) + " s";
            break;
        }
        const ssize_t n = polled < 0 ? -1 : read(fd, chunk, sizeof chunk);
        // Nothing was taken, so last stays as it was and the wait keeps running down.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0) {
            error = std::string("read error: ") + std::strerror(errno);
            break;
        }
        if (n == 0) {
            close(fd);
            return text;
        }
        last = clock::now();
        text.append(chunk, static_cast<std::size_t>(n));
        // Tested after the append, so text can pass most by up to one chunk before it is refused;
        // exactly most bytes are accepted.
        if (text.size() > most) {
            error = "larger than " + input_bound_text(most);
            break;
        }
    }
    close(fd);
    return std::nullopt;
}
