// Nothing but a regular file is opened, through the real libvantrel.so: a FIFO, a device, a
// terminal or a folder named as an index is refused without being opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "index_files.h"
#include "refused_path.h"

using namespace vantrel_test;
using namespace std::chrono_literals;

// A writer blocked opening a FIFO waits for a reader. Had the library opened the FIFO, the
// writer would have been released, and killed by SIGPIPE when the library closed its end.
TEST(SpecialFiles, AFifoWithABlockedWriterIsNeverOpened) {
    TempDir dir;
    const std::filesystem::path fifo = dir.path() / "fifo.vtrx";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink(fifo, dir.path() / "link.vtrx");
    const char message[] = "still here";
    const pid_t writer = fork();
    ASSERT_NE(writer, -1);
    if (writer == 0) {
        alarm(60);
        const int fd = open(fifo.c_str(), O_WRONLY);  // blocks until a reader opens
        if (fd < 0) _exit(2);
        _exit(write(fd, message, sizeof message) == sizeof message ? 0 : 3);
    }
    std::this_thread::sleep_for(50ms);  // the writer is (most likely) blocked in its open
    Vantrel_ClearCache();
    ExpectRefused(ToPathString(fifo));
    ExpectRefused(ToPathString(dir.path() / "link.vtrx"));
    std::this_thread::sleep_for(100ms);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, WNOHANG), 0) << "the writer was released: " << status;

    // The writer is unharmed: a real reader gets its message, and it exits normally.
    const int reader = open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    char got[sizeof message] = {};
    ASSERT_EQ(read(reader, got, sizeof got), static_cast<ssize_t>(sizeof message));
    close(reader);
    EXPECT_STREQ(got, message);
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
}

// Character devices (one that reads as nothing, one that reads as endless zeros, a
// terminal) and a folder: refused, and nothing is loaded.
TEST(SpecialFiles, DevicesTerminalsAndFoldersAreRefused) {
    TempDir dir;
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    const std::filesystem::path paths[] = {"/dev/null", "/dev/zero", ptsname(terminal), dir.path()};
    Vantrel_ClearCache();
    for (const std::filesystem::path& path : paths) {
        SCOPED_TRACE(path.string());
        ExpectRefused(ToPathString(path));
    }
    close(terminal);
    // A regular file beside them still loads.
    const PathString index = ToPathString(dir.Index("x.vtrx", {1, 3}));
    std::uint32_t count = 0;
    EXPECT_EQ(Vantrel_Warm(index.c_str(), &count), Vantrel_Ok);
    EXPECT_EQ(count, 2u);
}
