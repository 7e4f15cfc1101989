/*
 * Copies the local installation to hosts by piping a tar of its files into an ssh command, then
 * judges each host's answer. install_on runs the two processes for a host, install_script builds
 * what the remote shell runs, and read_install turns status and output into an outcome. The script
 * and its reader share a format, a version line and then a line with the path found, so a change
 * to one needs the other. A host that fails does not stop the run; a caught signal does.
 */
#include "hosts/install.h"

#include "measure/plan.h"
#include "measure/ssh.h"
#include "measure/process.h"
#include "measure/children.h"
#include "measure/interruption.h"
#include "measure/scratch.h"
#include "model/outside_text.h"
#include "model/units.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

// Single quotes keep everything literal except a single quote, so each of those closes the quotes,
// adds an escaped quote and opens them again: it's becomes 'it'\''s'. An empty word becomes '',
// still one argument.
std::string shell_word(const std::string& word)
{
    std::string quoted = "'";
    for (const char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string install_script(const std::string& prefix)
{
    // The longer PATH is set inside a subshell, so the command -v after it searches the PATH that
    // ssh gave. When that finds nothing, echo prints an empty line with status 0, which keeps "not
    // on the PATH" apart from a failed copy.
    const std::string dir = shell_word(prefix);
    // The tools found where ssh's PATH has them or not; then what that PATH finds.
    return "(PATH=$PATH:/usr/local/bin:/usr/bin:/bin; mkdir -p " + dir + " && tar -C " + dir + " -xf - && " + dir
        + "/bin/pipebench --version) && { command -v pipebench || echo; }";
}

install_outcome read_install(const std::string& host, const std::string& prefix, const installed_files& files,
    int exit_status, const std::string& out, const std::string& err, const std::string& known_hosts)
{
    install_outcome o{host, false, ""};
    const std::string told = err.empty() ? "" : ": " + excerpt(err);
    if (exit_status == 255) {
        o.said = "no connection" + told;
        if (const std::string hint = ssh_hint(err, host, known_hosts); !hint.empty())
            o.said += ": " + hint;
        return o;
    }
    const std::size_t newline = out.find('\n');
    if (exit_status != 0 || newline == std::string::npos) {
        o.said = "copying to " + prefix + " failed (status " + std::to_string(exit_status) + ")" + told;
        return o;
    }
    const std::string version = out.substr(0, newline);
    std::string found = out.substr(newline + 1);
    while (!found.empty() && found.back() == '\n')
        found.pop_back();
    const std::string ours = std::string("pipebench ") + PIPEBENCH_VERSION;
    const std::string installed = prefix + "/bin/pipebench";
    o.said = "copied " + std::to_string(files.files.size()) + " files (pipefill, pipedrain, pipebench and its helpers) to "
        + prefix + "; " + installed + " answers " + excerpt(version);
    if (version != ours) {
        o.said += ", not " + ours;
        return o;
    }
    if (found != installed) {
        o.said += "; but ssh's PATH there finds " + (found.empty() ? std::string("no pipebench") : found)
            + ": put " + prefix + "/bin first on it (SetEnv PATH=" + prefix
            + "/bin:/usr/local/bin:/usr/bin:/bin in its sshd_config, or the same at the top of ~/.bashrc there:"
              " pipebench(1), install), or install to a prefix on it (--prefix /usr/local, as root)";
        return o;
    }
    o.ok = true;
    o.said += ", and ssh's PATH there finds it";
    return o;
}

std::vector<install_outcome> install_on(const std::vector<std::string>& hosts, const std::string& ssh,
    const installed_files& files, const std::string& prefix, const std::string& temp)
{
    // With exec the shell becomes tar, so the status reaped is tar's own.
    std::string pack = "exec tar -C " + shell_word(files.prefix) + " -cf -";
    for (const std::string& f : files.files)
        pack += " " + shell_word(f);
    std::vector<install_outcome> outcomes;
    for (const std::string& host : hosts) {
        // Hosts not reached get no entry, so the result can be shorter than the list.
        if (scratch::caught_signal())
            break;
        // tar's stream into ssh; what each says, in files of no name.
        const int out = scratch::unnamed_file(temp);
        const int err = scratch::unnamed_file(temp);
        pipe_ends stream;
        const pid_t packing = scratch::spawn({"/bin/sh", "-c", pack}, {CLOSED, stream.write, err}, true);
        // Closed before ssh is started: while a copy of the write end stays open, the remote tar
        // waits for more and never sees the end of the stream.
        stream.close_write();
        const pid_t copying = scratch::spawn(over_ssh(ssh, host, install_script(prefix)), {stream.read, out, err}, true);
        // Without a reader left here, tar's writes fail once ssh has gone; otherwise tar could
        // block on a full pipe and the reap below would not return.
        stream.close_read();
        const int packed = scratch::reap(packing);
        const int copied = scratch::reap(copying);
        const auto contents = [](int fd) {
            // The children wrote through this same open file, so its offset stands at the end of
            // their output.
            lseek(fd, 0, SEEK_SET);
            std::string text = read_all(fd);
            close(fd);
            return text;
        };
        const std::string said = contents(out);
        std::string told = contents(err);
        while (!told.empty() && told.back() == '\n')
            told.pop_back();
        const int status = exit_status(copied);
        // A host that failed ends tar's stream early: then the host's failure is the one to tell.
        if (status == 0 && (!WIFEXITED(packed) || WEXITSTATUS(packed) != 0))
            outcomes.push_back({host, false, "tar could not pack " + files.prefix + (told.empty() ? "" : ": " + excerpt(told))});
        else
            outcomes.push_back(read_install(host, prefix, files, status, said, told,
                status == 255 && host_key_unknown(told) ? known_hosts_for(ssh, host) : DEFAULT_KNOWN_HOSTS));
    }
    return outcomes;
}
