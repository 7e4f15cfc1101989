#include "cli/cell_commands.h"

#include "cli/status.h"
#include "hosts/hostlink.h"
#include "measure/programs.h"

#include <unistd.h>

// pipebench receive and send: what a host runs for one cell of a matrix.
int receive_cell(const options& opt)
{
    std::string missing;
    const helpers programs = find_helpers(missing);
    if (programs.pipedrain.empty() || programs.blockcheck.empty() || (opt.link_ceiling && programs.link_drain.empty()))
        return error(missing);
    return receive_stream({opt.listen_on, opt.accept_from, opt.run_checker, opt.accept_timeout_s,
        static_cast<std::uint16_t>(opt.port_low), static_cast<std::uint16_t>(opt.port_high), opt.tcp_info,
        opt.link_ceiling ? programs.link_drain : programs.pipedrain, programs.blockcheck});
}

int send_cell(const options& opt)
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

// pipebench check: the checker on standard input.
int check_stream()
{
    std::string missing;
    const helpers programs = find_helpers(missing);
    if (programs.blockcheck.empty())
        return error(missing);
    execl(programs.blockcheck.c_str(), "blockcheck", static_cast<char*>(nullptr));
    return error("cannot run " + programs.blockcheck);
}

