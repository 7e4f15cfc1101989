// Where an output goes, as its name says and nothing else: a link at the name
// is replaced, never followed, whatever it points at; a FIFO or a character
// device is written in place, a FIFO only once it has a reader; /dev/stdout
// and /dev/fd/N are the descriptors they name; nothing under /dev or /proc is
// replaced; two names of one file clash.

#include "cli/commands.h"
#include "cli/outputs.h"

#include "parse_words.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

class Outputs : public ::testing::Test {
protected:
    void SetUp() override { dir_ = make_temp_dir(); }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir_;
};

// A link someone planted at the name, to anything: replaced by the output,
// and what it pointed at is untouched.
TEST_F(Outputs, ALinkAtTheNameIsReplacedNeverFollowed)
{
    std::ofstream(dir_ + "/victim") << "precious";
    const struct {
        const char* name;
        std::string target;
    } cases[] = {
        {"to a file", dir_ + "/victim"},
        {"to a device", "/dev/null"},
        {"to a disk", "/dev/loop0"},
        {"to nowhere", dir_ + "/missing"},
        {"to a directory", dir_},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir_ + "/x.json";
        fs::remove(out);
        fs::create_symlink(c.target, out);
        EXPECT_EQ(write_file(out, "{}\n"), "");
        EXPECT_FALSE(fs::is_symlink(out));
        EXPECT_EQ(slurp(out), "{}\n");
        EXPECT_EQ(slurp(dir_ + "/victim"), "precious");
    }
    // Nothing of the writing is left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_))
        ++entries;
    EXPECT_EQ(entries, 2u);
}

TEST_F(Outputs, AFifoIsWrittenOnceItHasAReaderAndNotWaitedForForever)
{
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string read;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        read = slurp(fifo);
    });
    EXPECT_EQ(write_file(fifo, "through the fifo\n"), "");
    reader.join();
    EXPECT_EQ(read, "through the fifo\n");
    EXPECT_TRUE(fs::is_fifo(fifo));

    EXPECT_EQ(write_file(fifo, "nobody\n", 0.2), fifo + ": nothing reads the FIFO (waited 0 s)");
    EXPECT_EQ(write_file(fifo, "nobody\n", 1), fifo + ": nothing reads the FIFO (waited 1 s)");
}

TEST_F(Outputs, ADescriptorIsWrittenAsItIs)
{
    pipe_ends p;
    EXPECT_EQ(write_file("/dev/fd/" + std::to_string(p.write), "into the pipe\n"), "");
    EXPECT_EQ(write_file("/proc/self/fd/" + std::to_string(p.write), "and again\n"), "");
    p.close_write();
    EXPECT_EQ(read_all(p.read), "into the pipe\nand again\n");
    EXPECT_EQ(write_file("/dev/fd/987", "x"), "/dev/fd/987: write error: Bad file descriptor");
    EXPECT_EQ(write_file("/dev/null", "into the device\n"), "");
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST_F(Outputs, NothingUnderDevOrProcIsReplaced)
{
    const struct {
        std::string dir;
        bool device_tree;
    } cases[] = {
        {"/dev", true},
        {"/dev/disk", true},
        {"/dev/shm", false},
        {"/dev/shm/..", true},
        {"/proc", true},
        {"/proc/self", true},
        {"/tmp", false},
        {"/dev/../tmp", false},
        {dir_, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(in_device_tree(c.dir), c.device_tree) << c.dir;
    // A link in this tree that leads there still writes here.
    fs::create_symlink("/dev", dir_ + "/devices");
    EXPECT_TRUE(in_device_tree(dir_ + "/devices"));
    const std::string refused = write_file("/dev/pipebench-never-made.json", "{}\n");
    EXPECT_EQ(refused.rfind("/dev/pipebench-never-made.json: under /dev or /proc", 0), 0u) << refused;
    EXPECT_FALSE(fs::exists("/dev/pipebench-never-made.json"));
    EXPECT_EQ(write_file(dir_, "x"), dir_ + ": not a file to write (a directory)");
}

TEST_F(Outputs, TwoNamesOfOneFileClash)
{
    std::ofstream(dir_ + "/run.json") << "{}";
    fs::create_hard_link(dir_ + "/run.json", dir_ + "/linked.json");
    std::ofstream(dir_ + "/a.svg") << "";
    fs::create_hard_link(dir_ + "/a.svg", dir_ + "/b.html");
    const struct {
        std::vector<std::string> args;
        std::string clash;
    } cases[] = {
        {{"compare", dir_ + "/run.json", dir_ + "/run.json", "--json", dir_ + "/linked.json"},
            "--json " + dir_ + "/linked.json: also a run to compare"},
        {{"--svg", dir_ + "/a.svg", "--html", dir_ + "/b.html"}, "--html " + dir_ + "/b.html: also the file of --svg"},
        {{"--svg", dir_ + "/x/../a.svg", "--json", dir_ + "/a.svg"}, "--json " + dir_ + "/a.svg: also the file of --svg"},
    };
    for (const auto& c : cases) {
        const parsed p = parse_words(c.args);
        ASSERT_EQ(p.error, "");
        EXPECT_EQ(outputs_clash(p.opt), c.clash);
    }
    EXPECT_EQ(outputs_clash(parse_words({"--svg", dir_ + "/a.svg", "--json", dir_ + "/run.json"}).opt), "");
}

// Through the program: the JSON to /dev/stdout lands in what standard output
// is, before the table, and /dev/stdout stays what it was.
TEST_F(Outputs, DevStdoutIsStandardOutput)
{
    const std::string run = std::string(VIEWS_DIR) + "/run.json";
    const std::string out = dir_ + "/out.txt";
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" >'" + out + "'", "sh", PIPEBENCH, "compare", run, run,
        "--json", "/dev/stdout"};
    const int status = wait_exit(spawn(argv, {CLOSED, 1, 2}), std::chrono::seconds(60));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string text = slurp(out);
    EXPECT_EQ(text.rfind("{\n  \"program\": \"pipebench compare\"", 0), 0u) << text.substr(0, 200);
    EXPECT_NE(text.find("\nbaseline: "), std::string::npos);
    EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
}

// pipebench with args, standard error to a file: its wait status and what it said.
std::pair<int, std::string> run_pipebench(const std::vector<std::string>& args, const std::string& err_file)
{
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" 2>'" + err_file + "' >/dev/null", "sh", PIPEBENCH};
    argv.insert(argv.end(), args.begin(), args.end());
    const int status = wait_exit(spawn(argv, {CLOSED, 1, 2}), std::chrono::seconds(60));
    return {status, slurp(err_file)};
}

int exit_code(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// nobody makes a FIFO at the output's name in a sticky directory and reads
// it: the output is refused before anything runs, and nobody reads nothing.
TEST_F(Outputs, AnotherUsersFifoIsRefusedBeforeAnythingRuns)
{
    const passwd* nobody = getpwnam("nobody");
    if (geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root, and the user nobody to be the other user";
    const uid_t other = nobody->pw_uid;
    const std::string shared = dir_ + "/shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    const std::string fifo = shared + "/out.json";
    pipe_ends ready;
    pipe_ends done;
    const pid_t reader = fork();
    if (reader == 0) {
        ready.close_read();
        done.close_write();
        if (setgid(other) != 0 || setuid(other) != 0 || mkfifo(fifo.c_str(), 0622) != 0)
            _exit(99);
        const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        (void)!write(ready.write, "x", 1);
        fcntl(done.read, F_SETFL, O_NONBLOCK);
        std::size_t got = 0;
        for (char c; read(done.read, &c, 1) < 0;) {
            char buffer[4096];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            got += n > 0 ? static_cast<std::size_t>(n) : 0;
            usleep(20 * 1000);
        }
        _exit(got == 0 ? 0 : 1);
    }
    ready.close_write();
    done.close_read();
    char c;
    ASSERT_EQ(read(ready.read, &c, 1), 1);
    const std::string run = std::string(VIEWS_DIR) + "/run.json";
    const auto [status, said] = run_pipebench({"compare", run, run, "--json", fifo}, dir_ + "/err");
    done.close_write();
    int reader_status = 0;
    waitpid(reader, &reader_status, 0);
    EXPECT_EQ(exit_code(status), 1) << said;
    EXPECT_EQ(said, "pipebench: " + fifo + ": a FIFO of another user (nobody), not written: its reader would take the output\n");
    EXPECT_EQ(exit_code(reader_status), 0) << "the other user read the output";

    // The FIFO of the directory's owner, or of this user, is written as before.
    const struct {
        const char* name;
        uid_t fifo_owner;
        uid_t dir_owner;
        bool refused;
    } cases[] = {
        {"another user's in a sticky directory", other, 0, true},
        {"another user's in that user's directory", other, other, false},
        {"this user's in a sticky directory", 0, 0, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string dir = dir_ + "/d";
        fs::remove_all(dir);
        fs::create_directory(dir);
        fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit);
        ASSERT_EQ(chown(dir.c_str(), k.dir_owner, k.dir_owner), 0);
        const std::string path = dir + "/x.svg";
        ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
        ASSERT_EQ(chown(path.c_str(), k.fifo_owner, k.fifo_owner), 0);
        const std::vector<std::string> failed = unwritable_outputs(parse_words({"--svg", path}).opt);
        EXPECT_EQ(!failed.empty(), k.refused) << (failed.empty() ? "" : failed[0]);
        if (k.refused) {
            EXPECT_NE(write_file(path, "x", 0.1).find("a FIFO of another user"), std::string::npos);
        }
    }
}

// Two outputs that are one file not yet made, by any spelling, clash before
// anything runs: by their directory and their name.
TEST_F(Outputs, TwoSpellingsOfOneNewFileClash)
{
    const std::string run = std::string(VIEWS_DIR) + "/run.json";
    const std::string here = fs::current_path();
    fs::create_directory(dir_ + "/sub");
    fs::create_directory_symlink(dir_, dir_ + "/again");
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    const std::string up = "../" + fs::path(dir_).filename().string() + "/x";
    const struct {
        std::vector<std::string> args;
        std::string clash;
    } cases[] = {
        {{"--json", "x", "--svg", "./x"}, "--svg ./x: also the file of --json"},
        {{"--json", "x", "--svg", dir_ + "/x"}, "--svg " + dir_ + "/x: also the file of --json"},
        {{"--json", "x", "--svg", up}, "--svg " + up + ": also the file of --json"},
        {{"--json", "sub/../x", "--html", "x"}, "--html x: also the file of --json"},
        {{"--json", "again/x", "--html", "x"}, "--html x: also the file of --json"},
        {{"compare", run, run, "--json", "x", "--svg", "./x"}, "--svg ./x: also the file of --json"},
        {{"compare", run, run, "--json", "x", "--html", up}, "--html " + up + ": also the file of --json"},
        {{"--json", "x", "--svg", "./y"}, ""},
        {{"--json", "x", "--svg", "sub/x"}, ""},
    };
    for (const auto& c : cases) {
        const parsed p = parse_words(c.args);
        ASSERT_EQ(p.error, "");
        EXPECT_EQ(outputs_clash(p.opt), c.clash) << c.args.back();
    }
    // Through the program, for a run and for compare: refused, and nothing made.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--rounds", "2", "--json", "x", "--svg", "./x"},
             std::vector<std::string>{"compare", run, run, "--json", "x", "--svg", up}}) {
        const auto [status, said] = run_pipebench(args, dir_ + "/err");
        EXPECT_EQ(exit_code(status), 2) << said;
        EXPECT_NE(said.find("also the file of --json"), std::string::npos) << said;
        EXPECT_FALSE(fs::exists(dir_ + "/x"));
    }
    ASSERT_EQ(chdir(here.c_str()), 0);
}

// What else can go wrong with outputs, each before anything is lost.
TEST_F(Outputs, OutputsThatCannotBeOrWereLeftHalfMade)
{
    const std::string run = std::string(VIEWS_DIR) + "/run.json";
    // A name too long for its directory: found before the first round.
    const std::string long_name = dir_ + "/" + std::string(300, 'n') + ".json";
    const std::vector<std::string> failed = unwritable_outputs(parse_words({"--json", long_name}).opt);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], long_name + ": File name too long");
    {
        const auto [status, said] = run_pipebench({"--rounds", "2", "--json", long_name}, dir_ + "/err");
        EXPECT_EQ(exit_code(status), 1);
        EXPECT_EQ(said, "pipebench: " + long_name + ": File name too long\n");
    }

    // What a run killed in its rename left: removed by the next, if its process is gone.
    const pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);
    const std::string dead = dir_ + "/.pipebench-" + std::to_string(gone) + "-0";
    const std::string living = dir_ + "/.pipebench-1-0";
    const std::string not_ours = dir_ + "/.pipebench-" + std::to_string(gone) + "-1x";
    const std::string linked = dir_ + "/.pipebench-" + std::to_string(gone) + "-2";
    for (const std::string& f : {dead, living, not_ours})
        std::ofstream(f) << "{";
    fs::create_symlink(dir_ + "/kept", linked);
    {
        const auto [status, said] = run_pipebench({"compare", run, run, "--json", dir_ + "/out.json"}, dir_ + "/err");
        EXPECT_EQ(exit_code(status), 0) << said;
    }
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(living));
    EXPECT_TRUE(fs::exists(not_ours));
    EXPECT_TRUE(fs::is_symlink(linked));
    EXPECT_EQ(slurp(dir_ + "/out.json").rfind("{\n  \"program\": \"pipebench compare\"", 0), 0u);
}

// An immutable file at an output's name cannot be renamed over, even by root:
// refused before anything runs, and no other output of the set is replaced.
TEST_F(Outputs, AnImmutableOutputIsRefusedBeforeAnythingRuns)
{
    const std::string run = std::string(VIEWS_DIR) + "/run.json";
    const std::string svg = dir_ + "/s.svg";
    std::ofstream(svg) << "old";
    const auto set_flags = [&](int flags) {
        const int fd = open(svg.c_str(), O_RDONLY | O_CLOEXEC);
        const bool set = fd >= 0 && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        if (fd >= 0)
            close(fd);
        return set;
    };
    if (!set_flags(FS_IMMUTABLE_FL))
        GTEST_SKIP() << "needs root and a file system that keeps the immutable flag";
    struct mutable_again {
        std::function<bool(int)> set;
        ~mutable_again() { set(0); }
    } undo{set_flags};
    const std::vector<std::string> failed = unwritable_outputs(parse_words({"--svg", svg}).opt);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], svg + ": cannot replace it: Operation not permitted (it is immutable)");
    const auto [status, said] = run_pipebench(
        {"compare", run, run, "--json", dir_ + "/j.json", "--svg", svg, "--html", dir_ + "/h.html"}, dir_ + "/err");
    EXPECT_EQ(exit_code(status), 1) << said;
    EXPECT_EQ(said, "pipebench: " + svg + ": cannot replace it: Operation not permitted (it is immutable)\n");
    EXPECT_FALSE(fs::exists(dir_ + "/j.json"));
    EXPECT_FALSE(fs::exists(dir_ + "/h.html"));
    EXPECT_EQ(slurp(svg), "old");
}

// A signal while the outputs are written: the files are all put in place,
// or none is, and the run says which.
TEST_F(Outputs, ASignalWhileWritingLeavesAWholeSetAndSaysWhich)
{
    const std::string run = std::string(VIEWS_DIR) + "/run.json";
    for (const std::string name : {"/a.json", "/a.svg"})
        std::ofstream(dir_ + name) << "last run's";
    // The FIFO is written after the files are in place, and holds the run there.
    const std::string fifo = dir_ + "/a.html";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string err = dir_ + "/err";
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" 2>'" + err + "' >/dev/null", "sh", PIPEBENCH, "compare",
        run, run, "--json", dir_ + "/a.json", "--svg", dir_ + "/a.svg", "--html", fifo};
    const pid_t pid = spawn(argv, {CLOSED, 1, 2});
    for (int i = 0; i < 600 && slurp(dir_ + "/a.svg") == "last run's"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(pid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(pid, SIGTERM);
    const int status = wait_exit(pid, std::chrono::seconds(30));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
    EXPECT_EQ(slurp(err), "pipebench: stopped after the outputs were written: all 2 files were put in place\n");
    EXPECT_EQ(slurp(dir_ + "/a.json").rfind("{\n  \"program\": \"pipebench compare\"", 0), 0u);
    EXPECT_NE(slurp(dir_ + "/a.svg").find("<svg"), std::string::npos);
    for (const auto& e : fs::directory_iterator(dir_))
        EXPECT_NE(e.path().filename().string().rfind(".pipebench-", 0), 0u) << e.path();
}

// One output that cannot be made whole (its file system full, after the
// check before the run) keeps the last run's set: none is replaced.
TEST_F(Outputs, OneOutputNotMadeWholeKeepsTheLastSet)
{
    if (geteuid() != 0 || find_program("unshare").empty())
        GTEST_SKIP() << "needs root and unshare, to mount a small file system in a namespace of its own";
    const std::string run = std::string(VIEWS_DIR) + "/run.json";
    std::ofstream(dir_ + "/a.json") << "last run's";
    const std::string small = dir_ + "/small";
    fs::create_directory(small);
    // The mount lives in the namespace, and goes with its last process.
    const std::string script = "mount -t tmpfs -o size=4k none '" + small + "' && echo last > '" + small
        + "/b.svg' && \"$@\"; status=$?; cat '" + small + "/b.svg'; ls -a '" + small + "'; exit $status";
    const std::string out = dir_ + "/out";
    std::vector<std::string> argv{"/bin/sh", "-c",
        "exec unshare -m /bin/sh -c \"$0\" sh \"$@\" >'" + out + "' 2>'" + dir_ + "/err'", script, PIPEBENCH, "compare",
        run, run, "--json", dir_ + "/a.json", "--svg", small + "/b.svg"};
    const int status = wait_exit(spawn(argv, {CLOSED, 1, 2}), std::chrono::seconds(60));
    EXPECT_EQ(exit_code(status), 1);
    EXPECT_EQ(slurp(dir_ + "/err"), "pipebench: " + small
            + "/b.svg: write error: No space left on device\npipebench: so none of the output files was replaced\n");
    EXPECT_EQ(slurp(dir_ + "/a.json"), "last run's");
    // The table, then what was left in the full file system: the last SVG alone.
    const std::string said = slurp(out);
    EXPECT_NE(said.find("\nlast\n.\n..\nb.svg\n"), std::string::npos) << said;
    for (const auto& e : fs::directory_iterator(dir_))
        EXPECT_NE(e.path().filename().string().rfind(".pipebench-", 0), 0u) << e.path();
}

} // namespace
