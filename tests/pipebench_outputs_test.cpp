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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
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
        EXPECT_EQ(outputs_clash(p.opt).value_or(""), c.clash);
    }
    EXPECT_EQ(outputs_clash(parse_words({"--svg", dir_ + "/a.svg", "--json", dir_ + "/run.json"}).opt), std::nullopt);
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

} // namespace
