#include "cli/cell_commands.h"

#include "check_words.h"
#include "cli/outputs.h"
#include "cli/status.h"
#include "hosts/hostlink.h"
#include "measure/process.h"
#include "measure/programs.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

// pipebench receive and send: what a host runs for one cell of a matrix.
int receive_cell(const cell_options& opt)
{
    std::string missing;
    const helpers programs = find_helpers(missing);
    if (programs.pipedrain.empty() || programs.blockcheck.empty() || (opt.link_ceiling && programs.link_drain.empty()))
        return error(missing);
    return receive_stream({opt.listen_on, opt.accept_from, opt.run_checker, opt.accept_timeout_s,
        static_cast<std::uint16_t>(opt.ports.low), static_cast<std::uint16_t>(opt.ports.high), opt.tcp_info,
        opt.link_ceiling ? programs.link_drain : programs.pipedrain, programs.blockcheck});
}

int send_cell(const cell_options& opt)
{
    std::string missing;
    const helpers programs = find_helpers(missing);
    if (programs.pipefill.empty() || (opt.link_ceiling && programs.link_fill.empty()))
        return error(missing);
    send_request request;
    request.to = opt.send_to;
    request.from = opt.send_from;
    request.tcp_info = opt.tcp_info;
    request.pipefill = opt.link_ceiling ? programs.link_fill : programs.pipefill;
    return send_stream(request);
}

// pipebench check: the checker on standard input. "ok, exact" on standard
// output, as a run that checks a far host reads it; any other verdict is a
// failure, said on standard error as this program's, with status 1.
int check_stream()
{
    std::string missing;
    const helpers programs = find_helpers(missing);
    if (programs.blockcheck.empty())
        return error(missing);
    pipe_ends verdict;
    const pid_t pid = spawn({programs.blockcheck}, {STDIN_FILENO, verdict.write, STDERR_FILENO});
    verdict.close_write();
    if (pid < 0)
        return error("cannot run " + programs.blockcheck);
    std::string said = read_all(verdict.read);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    while (!said.empty() && said.back() == '\n')
        said.pop_back();
    if (said == VERDICT_EXACT && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        if (const std::string failed = write_out(said + "\n"); !failed.empty())
            return error(failed);
        return 0;
    }
    return error(said.empty() ? programs.blockcheck + " said nothing" : said);
}

