// The tool as a host of its own files, where only POSIX shows it: the syncs and renames of
// a real `create` as a preloaded shim logs them, what a killed run leaves, and the SIGBUS
// guard of a pass towards the handler that was there before it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "index_files.h"
#include "index_reader.h"
#include "tool_support.h"

extern char** environ;

using namespace vantrel_tool_test;
using vantrel_test::TempDir;

namespace {

std::string Base(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

struct Step {
    std::string call;  // fsync, rename or link
    std::string a, b;  // base names
};

// The tool run with the shim preloaded, and the calls it logged.
std::vector<Step> LoggedRun(const std::filesystem::path& dir, const std::vector<std::string>& args,
                            const std::string& input, ToolRun* run) {
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string shim = (self.parent_path() / "libvantrel_sync_log_shim.so").string();
    const std::string log = (dir / "sync.log").string();
    const char* asan = getenv("ASAN_OPTIONS");
    const std::string asanBefore = asan != nullptr ? asan : "";
    setenv("LD_PRELOAD", shim.c_str(), 1);
    setenv("VANTREL_SYNC_LOG", log.c_str(), 1);
    // Under AddressSanitizer the shim comes before its runtime, which it then allows.
    setenv("ASAN_OPTIONS", (asanBefore + ":verify_asan_link_order=0").c_str(), 1);
    *run = RunTool(args, input);
    unsetenv("LD_PRELOAD");
    unsetenv("VANTREL_SYNC_LOG");
    if (asan != nullptr) {
        setenv("ASAN_OPTIONS", asanBefore.c_str(), 1);
    } else {
        unsetenv("ASAN_OPTIONS");
    }
    std::vector<Step> steps;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        Step s;
        const std::size_t first = line.find(' '), second = line.find(' ', first + 1);
        s.call = line.substr(0, first);
        s.a = Base(line.substr(first + 1, second - first - 1));
        if (second != std::string::npos) s.b = Base(line.substr(second + 1));
        steps.push_back(s);
    }
    std::filesystem::remove(log);
    return steps;
}

// Where in `steps` a call on these names is first, or -1.
int Find(const std::vector<Step>& steps, const std::string& call, const std::string& a,
         const std::string& b = "") {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].call == call && steps[i].a == a && (b.empty() || steps[i].b == b)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// .vantrel-tmp-<digits>-<16 lowercase hex digits>
bool IsTemporaryName(const std::string& name) {
    const std::string prefix = ".vantrel-tmp-";
    const std::size_t dash = name.find('-', prefix.size());
    if (name.rfind(prefix, 0) != 0 || dash == std::string::npos || dash == prefix.size()) {
        return false;
    }
    const std::string pid = name.substr(prefix.size(), dash - prefix.size());
    const std::string hex = name.substr(dash + 1);
    return pid.find_first_not_of("0123456789") == std::string::npos && hex.size() == 16 &&
           hex.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The place (a link, or a rename with --force) of a temporary file onto `name`.
int Placed(const std::vector<Step>& steps, const std::string& name, std::string* temp) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if ((steps[i].call == "link" || steps[i].call == "rename") && steps[i].b == name) {
            *temp = steps[i].a;
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace

TEST(DurableCreate, EachFileIsSyncedBeforeItsRenameAndTheFolderAfterTheLast) {
    TempDir dir;
    const std::string out = Utf8(dir.path() / "out.vtrx");
    const std::string folder = Base(Utf8(dir.path()));
    const struct {
        const char* what;
        std::vector<std::string> args;
        bool sidecar;
    } cases[] = {
        {"new file", {"create", out, "--random", "1000", "-q"}, false},
        {"replaced, with a sidecar",
         {"create", out, "--from", "-", "--tag-names", "--force", "-q"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ToolRun run;
        const std::vector<Step> steps = LoggedRun(dir.path(), c.args, "a,b\nb\n", &run);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        std::string temp;
        const int index = Placed(steps, "out.vtrx", &temp);
        ASSERT_GE(index, 0);
        EXPECT_TRUE(IsTemporaryName(temp)) << temp;
        const int synced = Find(steps, "fsync", temp);
        EXPECT_GE(synced, 0);
        EXPECT_LT(synced, index);
        int last = index;
        if (c.sidecar) {
            std::string metaTemp;
            const int meta = Placed(steps, "out.vtrx.meta.json", &metaTemp);
            ASSERT_GT(meta, index);  // the index first: a sidecar never precedes its file
            const int metaSynced = Find(steps, "fsync", metaTemp);
            EXPECT_GE(metaSynced, 0);
            EXPECT_LT(metaSynced, index);
            last = meta;
        }
        const int folderSynced = Find(steps, "fsync", folder);
        EXPECT_GT(folderSynced, last);
        const std::vector<std::string> expected =
            c.sidecar ? std::vector<std::string>{"out.vtrx", "out.vtrx.meta.json"}
                      : std::vector<std::string>{"out.vtrx"};
        EXPECT_EQ(Names(dir.path()), expected);
    }
}

// A killed run cannot clean up: what it leaves is named for the tool and the process, as
// docs/cli.md tells a person to look for. A run that is asked to stop removes it.
TEST(DurableCreate, AKilledRunLeavesATemporaryFileThatNamesTheToolAndTheProcess) {
    for (const int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal);
        TempDir dir;
        const std::filesystem::path tool =
            std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vantrel";
        const std::string out = Utf8(dir.path() / "out.vtrx");
        int input[2];
        ASSERT_EQ(pipe(input), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_addclose(&actions, input[1]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {tool.c_str(), "create", out.c_str(), "--from", "-", "-q", nullptr};
        pid_t pid = 0;
        ASSERT_EQ(
            posix_spawn(&pid, tool.c_str(), &actions, nullptr, const_cast<char**>(argv), environ),
            0);
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        ASSERT_EQ(write(input[1], "1\n2\n", 4), 4);  // and the input stays open
        std::vector<std::string> names;
        for (int wait = 0; wait < 1000 && names.empty(); ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            names = Names(dir.path());
        }
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0].substr(0, 13 + std::to_string(pid).size() + 1),
                  ".vantrel-tmp-" + std::to_string(pid) + "-");
        kill(pid, signal);
        int status = 0;
        waitpid(pid, &status, 0);
        close(input[1]);
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(Names(dir.path()), signal == SIGKILL ? names : std::vector<std::string>{});
    }
}

namespace {

int foreignBuses = 0;
void CountBus(int, siginfo_t* info, void*) {
    if (info->si_code <= 0) ++foreignBuses;
}

}  // namespace

// A SIGBUS that is not the pass's own (here one sent during it) reaches the handler that
// was there before, and that handler is back once the pass ends, cut short or not.
TEST(ReadPassGuard, HandsOnOtherSignalsAndRestoresTheHandlerBefore) {
    struct sigaction counting = {}, before = {}, after = {};
    counting.sa_sigaction = CountBus;
    counting.sa_flags = SA_SIGINFO;
    sigemptyset(&counting.sa_mask);
    ASSERT_EQ(sigaction(SIGBUS, &counting, &before), 0);

    TempDir dir;
    const auto path = dir.Index("x.vtrx", std::vector<std::uint64_t>(100000, 0x3));
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut);
        foreignBuses = 0;
        vantrel_tool::IndexFile file;
        vantrel_tool::Problem problem;
        ASSERT_TRUE(file.Open(Utf8(path), &problem));
        if (cut) std::filesystem::resize_file(path, 4096);
        bool sent = false;
        const bool read = file.ForEachBlock(
            [&](const unsigned char* records, std::uint64_t n) {
                if (!sent) raise(SIGBUS);
                sent = true;
                // The block's last byte: past the end of a file that was cut.
                const volatile unsigned char* last = records + n * vantrel_tool::RecordSize - 1;
                (void)*last;
            },
            &problem);
        EXPECT_EQ(read, !cut);
        EXPECT_EQ(foreignBuses, 1);
        sigaction(SIGBUS, nullptr, &after);
        EXPECT_EQ(after.sa_sigaction, CountBus);
        dir.Index("x.vtrx", std::vector<std::uint64_t>(100000, 0x3));
    }
    sigaction(SIGBUS, &before, nullptr);
}
