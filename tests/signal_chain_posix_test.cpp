// The library's SIGBUS handler must be invisible to the host: faults that are not the
// library's reach the handler the host installed before, and with none installed a real
// fault still kills. Each case runs in a fresh process (the threadsafe death-test style
// re-runs the program), because the library installs its handler once per process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "index_files.h"
#include "sanitizers.h"

using namespace vantrel_test;

namespace {

// A page of a file of the host's own, mapped, whose file is then cut to nothing: touching
// it raises SIGBUS with no library call anywhere on the stack.
class HostMapping {
  public:
    explicit HostMapping(const std::filesystem::path& path) {
        WriteFile(path, std::vector<unsigned char>(4096, 1));
        fd_ = open(path.c_str(), O_RDWR);
        page_ = static_cast<volatile unsigned char*>(
            mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd_, 0));
        if (fd_ < 0 || page_ == MAP_FAILED || ftruncate(fd_, 0) != 0) std::abort();
    }
    ~HostMapping() {
        munmap(const_cast<unsigned char*>(page_), 4096);
        close(fd_);
    }
    const volatile unsigned char* page() const { return page_; }
    unsigned char Touch() const { return page_[100]; }

  private:
    int fd_ = -1;
    volatile unsigned char* page_ = nullptr;
};

thread_local sigjmp_buf hostEscape;
std::atomic<int> hostFaults{0};
std::atomic<const void*> hostFaultAddress{nullptr};

void HostHandler(int, siginfo_t* info, void*) {
    ++hostFaults;
    hostFaultAddress = info->si_addr;
    siglongjmp(hostEscape, 1);
}

// Touches the host's own lost page under the host's own recovery; true if its handler ran.
bool HostRecovers(const HostMapping& mapping) {
    const int before = hostFaults.load();
    if (sigsetjmp(hostEscape, 1) == 0) {
        (void)mapping.Touch();
        return false;
    }
    return hostFaults.load() == before + 1 &&
           hostFaultAddress.load() == const_cast<const unsigned char*>(mapping.page() + 100);
}

// A loaded index file, cut short behind the library's back.
PathString TruncatedIndex(TempDir& dir) {
    const std::filesystem::path file = dir.Index("x.vtrx", std::vector<std::uint64_t>(3000, 1));
    const PathString path = ToPathString(file);
    std::uint32_t count = 0;
    if (Vantrel_Warm(path.c_str(), &count) != Vantrel_Ok) std::abort();
    std::filesystem::resize_file(file, 0);
    return path;
}

Vantrel_Status Query(const PathString& path) {
    std::uint32_t records[4], scores[4], count = 0;
    return Vantrel_TopTags(path.c_str(), 0x1, 4, records, scores, &count);
}

int Fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    return 1;
}

int HostHandlerScenario() {
    struct sigaction host = {};
    host.sa_sigaction = HostHandler;
    host.sa_flags = SA_SIGINFO;
    sigemptyset(&host.sa_mask);
    if (sigaction(SIGBUS, &host, nullptr) != 0) return Fail("sigaction failed");

    TempDir dir;
    const HostMapping mine(dir.path() / "host.bin");
    const PathString path = TruncatedIndex(dir);
    // The library's fault is the library's: the host handler does not see it.
    if (Query(path) != Vantrel_IndexUnavailable) return Fail("the query did not fail");
    if (hostFaults.load() != 0) return Fail("the host handler saw the library's fault");
    // The host's own faults, before and after another library fault, and a sent SIGBUS.
    if (!HostRecovers(mine)) return Fail("the host handler missed its own fault");
    if (Query(path) != Vantrel_IndexUnavailable) return Fail("the second query did not fail");
    if (!HostRecovers(mine)) return Fail("the host handler missed its second fault");
    if (sigsetjmp(hostEscape, 1) == 0) {
        raise(SIGBUS);
        return Fail("a raised SIGBUS came back without the host handler");
    }
    // The host's faults on another thread while this one keeps faulting inside the library.
    std::atomic<bool> stop{false};
    std::atomic<int> libraryFaults{0};
    std::thread library([&] {
        while (!stop.load()) libraryFaults += Query(path) == Vantrel_IndexUnavailable;
    });
    // The host's faults start once the other thread faults in the library, and go on until
    // it has faulted there again: a thread started late must not leave the two apart.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto late = [&] { return std::chrono::steady_clock::now() > deadline; };
    while (libraryFaults.load() == 0 && !late()) std::this_thread::yield();
    const int before = libraryFaults.load();
    bool allRecovered = true;
    for (int i = 0; i < 1000 || (libraryFaults.load() == before && !late()); ++i) {
        allRecovered = HostRecovers(mine) && allRecovered;
    }
    const bool overlapped = before != 0 && libraryFaults.load() != before;
    stop = true;
    library.join();
    if (!allRecovered) return Fail("a host fault on another thread was lost");
    if (!overlapped) return Fail("no library fault ran alongside");
    Vantrel_ClearCache();
    return 0;
}

int UnhandledHostFaultScenario() {
    TempDir dir;
    const HostMapping mine(dir.path() / "host.bin");
    const PathString path = TruncatedIndex(dir);
    if (Query(path) != Vantrel_IndexUnavailable) return Fail("the query did not fail");
    (void)mine.Touch();  // must kill: nobody handles the host's own fault
    return Fail("survived a fault nobody handles");
}

int IgnoredSentSigbusScenario() {
    signal(SIGBUS, SIG_IGN);
    TempDir dir;
    const PathString path = TruncatedIndex(dir);
    if (Query(path) != Vantrel_IndexUnavailable) return Fail("the query did not fail");
    raise(SIGBUS);  // the host ignores a sent SIGBUS; the library keeps it ignored
    Vantrel_ClearCache();
    return 0;
}

// Killed by SIGBUS; under a sanitizer, its own handler reports the fault and exits instead.
bool DiedOfTheFault(int status) {
    if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGBUS;
    return Sanitized && WIFEXITED(status) && WEXITSTATUS(status) != 0;
}

}  // namespace

class SignalChain : public testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SignalChain, AHandlerInstalledEarlierStillGetsTheHostsFaults) {
    EXPECT_EXIT(std::exit(HostHandlerScenario()), testing::ExitedWithCode(0), "");
}

TEST_F(SignalChain, AFaultNobodyHandlesStillKills) {
    EXPECT_EXIT(std::exit(UnhandledHostFaultScenario()), DiedOfTheFault, "");
}

TEST_F(SignalChain, AnIgnoredSentSigbusStaysIgnored) {
    EXPECT_EXIT(std::exit(IgnoredSentSigbusScenario()), testing::ExitedWithCode(0), "");
}
