// The machine's lock as users other than the run's own meet it: they cannot
// open a run's lock, let alone hold it; a run that waits names whom it waits
// for and gives up at its timeout; a link or another user's file at the
// lock's name is refused. A second user is a child that takes nobody's uid.

#include "measure/lock.h"

#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class Lock : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0 || !getpwnam("nobody"))
            GTEST_SKIP() << "needs root, and the user nobody to be the other user";
        nobody_ = getpwnam("nobody")->pw_uid;
        dir_ = make_temp_dir();
        fs::permissions(dir_, fs::perms::all | fs::perms::sticky_bit);
        path_ = dir_ + "/pipebench.lock";
        setenv("PIPEBENCH_LOCK", path_.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("PIPEBENCH_LOCK");
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    // body as the other user, in a child: its exit code.
    int as_nobody(const std::function<int()>& body) const
    {
        const pid_t pid = fork();
        if (pid == 0)
            _exit(setgid(nobody_) == 0 && setuid(nobody_) == 0 ? body() : 99);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // A process of the other user, named command as the kernel names a
    // process, that holds an exclusive flock on path (made with mode) until
    // done's write end closes: its id, or -1 where it never came to hold it.
    pid_t holder_as_nobody(const char* command, const std::string& path, mode_t mode, pipe_ends& done) const
    {
        pipe_ends ready;
        const pid_t pid = fork();
        if (pid == 0) {
            done.close_write();
            ready.close_read();
            if (setgid(nobody_) != 0 || setuid(nobody_) != 0)
                _exit(99);
            prctl(PR_SET_NAME, command);
            const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
            flock(fd, LOCK_EX);
            (void)!write(ready.write, "x", 1);
            char c;
            (void)!read(done.read, &c, 1);
            _exit(0);
        }
        ready.close_write();
        done.close_read();
        char c;
        if (read(ready.read, &c, 1) == 1)
            return pid;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }

    uid_t nobody_ = 0;
    std::string dir_;
    std::string path_;
};

TEST_F(Lock, NoOtherUserCanOpenARunsLock)
{
    machine_lock mine = take_machine_lock(false);
    ASSERT_EQ(mine.failure, "");
    EXPECT_EQ(mine.note, "");
    struct stat st{};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Read-only was enough to flock the lock of a run before.
    EXPECT_EQ(as_nobody([&] { return open(path_.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1; }), 0);
    close(mine.fd);

    // One an older version left open to all is made this user's alone.
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    machine_lock again = take_machine_lock(false);
    EXPECT_EQ(again.failure, "");
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    close(again.fd);
}

TEST_F(Lock, AWaitNamesTheHolderAndEndsAtItsTimeout)
{
    // Another run of this user: the test itself, holding the lock.
    const int held = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const std::string me = "pid " + std::to_string(getpid()) + ", ";
    const machine_lock waited = take_machine_lock(true, 1);
    EXPECT_EQ(waited.failure.rfind("another pipebench run held this machine for 1 s (" + me, 0), 0u) << waited.failure;
    EXPECT_NE(waited.failure.find(", of root): gave up at --lock-timeout 1"), std::string::npos) << waited.failure;
    close(waited.fd);
    const machine_lock at_once = take_machine_lock(false);
    EXPECT_EQ(at_once.failure, "");
    EXPECT_EQ(at_once.note.rfind("another pipebench run was measuring on this machine at the same time (" + me, 0), 0u)
        << at_once.note;
    close(at_once.fd);
    close(held);

    // Another user's run, by its own lock beside ours: waited for, and named.
    pipe_ends done;
    // A pipebench run, by its command.
    const pid_t other = holder_as_nobody("pipebench", dir_ + "/pipebench-" + std::to_string(nobody_) + ".lock", 0600, done);
    ASSERT_GT(other, 0);
    const machine_lock theirs = take_machine_lock(true, 1);
    EXPECT_EQ(theirs.failure.rfind("another pipebench run held this machine for 1 s (pid " + std::to_string(other), 0), 0u)
        << theirs.failure;
    EXPECT_NE(theirs.failure.find(", of nobody): gave up"), std::string::npos) << theirs.failure;
    close(theirs.fd);
    done.close_write();
    waitpid(other, nullptr, 0);
    const machine_lock free_again = take_machine_lock(true, 1);
    EXPECT_EQ(free_again.failure, "");
    EXPECT_EQ(free_again.note, "");
    close(free_again.fd);
}

TEST_F(Lock, ALinkOrAnotherUsersFileAtTheNameIsRefused)
{
    std::ofstream(dir_ + "/victim") << "precious";
    fs::create_symlink(dir_ + "/victim", path_);
    const machine_lock linked = take_machine_lock(false);
    EXPECT_EQ(linked.failure, "cannot open the lock " + path_
            + ": a link stands there; remove it, or name another with PIPEBENCH_LOCK");
    fs::remove(path_);

    ASSERT_EQ(as_nobody([&] { return open(path_.c_str(), O_RDWR | O_CREAT, 0644) >= 0 ? 0 : 1; }), 0);
    const machine_lock planted = take_machine_lock(false);
    EXPECT_EQ(planted.failure, "the lock " + path_ + " is not this user's own file (owned by uid "
            + std::to_string(nobody_) + "): remove it, or name another with PIPEBENCH_LOCK");
    if (planted.fd >= 0)
        close(planted.fd);
    std::string kept;
    std::getline(std::ifstream(dir_ + "/victim") >> std::ws, kept);
    EXPECT_EQ(kept, "precious");
}

// Any user can flock a pipebench*.lock beside ours: what holds it keeps a run
// waiting only if it is a pipebench run, by its command.
TEST_F(Lock, OnlyAPipebenchRunHoldsTheMachine)
{
    const struct {
        const char* command; // the holder's, as the kernel names it
        bool waited_for;
    } cases[] = {
        {"pipebench", true},
        {"flock", false},
        {"sleep", false},
        {"pipebench-x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        pipe_ends done;
        const pid_t other = holder_as_nobody(c.command, dir_ + "/pipebench-held.lock", 0644, done);
        ASSERT_GT(other, 0);
        const machine_lock lock = take_machine_lock(true, 1);
        if (c.waited_for) {
            EXPECT_NE(lock.failure.find("(pid " + std::to_string(other) + ", "), std::string::npos) << lock.failure;
            EXPECT_NE(lock.failure.find(", of nobody): gave up"), std::string::npos) << lock.failure;
        } else {
            EXPECT_EQ(lock.failure, "");
            EXPECT_EQ(lock.note, "");
        }
        close(lock.fd);
        done.close_write();
        waitpid(other, nullptr, 0);
        fs::remove(dir_ + "/pipebench-held.lock");
    }
}

} // namespace
