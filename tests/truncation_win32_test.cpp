// A loaded file cut short, through the real Vantrel.dll.
//
// On Windows the share mode keeps writers out of a loaded file, so it cannot be cut short
// under its mapping; once unloaded it can. Under Wine a Linux process is bound by no share
// mode: it can truncate a loaded file, and a read past the new end raises an access
// violation inside the view. The call must fail with IndexUnavailable, holding no lock,
// and the host must live on.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "import_slots.h"
#include "index_files.h"
#include "truncation_cases.h"
#include "watchdog.h"

using namespace vantrel_test;
using namespace vantrel_test::truncation;
using namespace std::chrono_literals;

namespace {

// Tries to cut the file to nothing, as a writer would; true if it was cut.
bool TruncateAsAWriter(const std::filesystem::path& path) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool cut = SetEndOfFile(file) != 0;
    CloseHandle(file);
    return cut;
}

// The Linux side. Wine runs a Linux program that CreateProcessW is given as a process of
// its own, detached (no handle comes back): each step is therefore waited for by its effect.
std::string UnixPath(const std::filesystem::path& path) {
    using ToUnix = char*(CDECL*)(LPCWSTR);
    const auto toUnix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (toUnix == nullptr) return {};
    char* unix = toUnix(path.c_str());
    if (unix == nullptr) return {};
    std::string result = unix;
    HeapFree(GetProcessHeap(), 0, unix);
    return result;
}

bool StartOnLinux(const std::vector<std::string>& args) {
    std::wstring line = L"python3 \"" VANTREL_CUT_SHORT L"\"";
    for (const std::string& arg : args)
        line += L" \"" + std::wstring(arg.begin(), arg.end()) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(L"Z:" VANTREL_LINUX_PYTHON, line.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &process)) {
        return false;
    }
    if (process.hProcess != nullptr) CloseHandle(process.hProcess);
    if (process.hThread != nullptr) CloseHandle(process.hThread);
    return true;
}

template <typename Condition>
bool WaitFor(Condition condition) {
    const auto start = std::chrono::steady_clock::now();
    while (!condition()) {
        if (std::chrono::steady_clock::now() - start > 30s) return false;
        Sleep(5);
    }
    return true;
}

// Runs one step of the helper and waits for the file it creates once the step is done.
void StepOnLinux(std::vector<std::string> args, const std::filesystem::path& file) {
    const std::filesystem::path done = file.parent_path() / "done";
    std::filesystem::remove(done);
    args.push_back(UnixPath(done));
    ASSERT_TRUE(StartOnLinux(args));
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(done); }))
        << "the Linux side did not " << args[0] << " the file";
    std::filesystem::remove(done);
}

void TruncateFromLinux(const std::filesystem::path& path, std::uintmax_t size) {
    StepOnLinux({"truncate", UnixPath(path), std::to_string(size)}, path);
    ASSERT_EQ(std::filesystem::file_size(path), size);
}

void RestoreFromLinux(const std::filesystem::path& path, const std::filesystem::path& from) {
    StepOnLinux({"restore", UnixPath(path), UnixPath(from)}, path);
    ASSERT_EQ(std::filesystem::file_size(path), std::filesystem::file_size(from));
}

// Points the DLL's import of `name` at `replacement`; returns what it pointed at.
void* RedirectImport(const char* name, void* replacement) {
    void* earlier = nullptr;
    ForEachImportSlot(GetModuleHandleW(L"Vantrel.dll"), [&](const char* import, void** slot) {
        if (earlier == nullptr && std::strcmp(import, name) == 0) {
            earlier = SwapImportSlot(slot, replacement);
        }
    });
    return earlier;
}

}  // namespace

TEST(Truncation, AWindowsWriterCannotCutALoadedFileShort) {
    TempDir dir;
    const std::filesystem::path file = dir.Index("x.vtrx", std::vector<std::uint64_t>(3000, 1));
    const PathString path = ToPathString(file);
    Vantrel_ClearCache();
    std::uint32_t records[2], scores[2], count = 0;
    ASSERT_EQ(Vantrel_TopTags(path.c_str(), 0x1, 2, records, scores, &count), Vantrel_Ok);

    EXPECT_FALSE(TruncateAsAWriter(file));
    std::error_code error;
    std::filesystem::resize_file(file, 0, error);
    EXPECT_TRUE(error) << "resized while loaded";
    EXPECT_EQ(std::filesystem::file_size(file), format::FileSize(3000));
    ASSERT_EQ(Vantrel_TopTags(path.c_str(), 0x1, 2, records, scores, &count), Vantrel_Ok);
    EXPECT_EQ(count, 2u);

    Vantrel_ClearCache();
    EXPECT_TRUE(TruncateAsAWriter(file));
    EXPECT_EQ(Vantrel_TopTags(path.c_str(), 0x1, 2, records, scores, &count),
              Vantrel_IndexUnavailable);
}

TEST(Truncation, CutShortFromLinuxTheQueryFailsAndTheCacheRecovers) {
    QueryOfAShrunkFileFailsAndTheCacheRecovers(
        [](const std::filesystem::path& file, std::uintmax_t size) {
            TruncateFromLinux(file, size);
        },
        [](const std::filesystem::path& file, const std::vector<unsigned char>& bytes) {
            const std::filesystem::path copy = file.parent_path() / "copy.vtrx";
            WriteFile(copy, bytes);
            RestoreFromLinux(file, copy);
        });
}

TEST(Truncation, FaultsOnManyThreadsAtOnce) {
    FaultsOnManyThreadsAtOnce([](const std::filesystem::path& file, std::uintmax_t size) {
        TruncateFromLinux(file, size);
    });
}

// A Linux process cuts the file short and restores it over and over while threads load,
// query and unload it: a truncation may land between the size test and the header test of
// a load, or during a scan. Every call either succeeds exactly or fails with
// IndexUnavailable.
TEST(Truncation, LoadsAndQueriesOnManyThreadsRacingTruncations) {
    TempDir dir;
    const std::vector<unsigned char> bytes = IndexBytes(Masks());
    const std::filesystem::path file = dir.File("x.vtrx", bytes);
    const std::filesystem::path ready = dir.path() / "ready";
    const std::filesystem::path stop = dir.path() / "stop";
    const PathString path = ToPathString(file);
    Vantrel_ClearCache();
    ASSERT_TRUE(StartOnLinux({"toggle", UnixPath(file), UnixPath(ready), UnixPath(stop), "120"}));
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(ready); }));

    constexpr int Threads = 4;
    std::atomic<int> ok{0}, unavailable{0}, wrong{0};
    {
        Watchdog watchdog(90s, "loads racing truncations");
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; !RaceIsOver(start, ok, unavailable, 30s); ++round) {
                    WarmAndAskOnce(path, ok, unavailable, wrong);
                    if (t == 0 || round % 8 == 0) Vantrel_ClearCache();
                }
            });
        }
        for (std::thread& t : threads) t.join();
    }
    WriteFile(stop, {});
    EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(ready); }))
        << "the truncating process did not stop";
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(ok.load(), 0);
    EXPECT_GT(unavailable.load(), 0) << "no truncation was ever seen";
    std::printf("%d calls succeeded, %d found the file cut short\n", ok.load(), unavailable.load());
    ClearWithinBound();
}

namespace {

// The load's own MapViewOfFile, followed by a cut from the Linux side before the view is
// handed back: the load's header read is then the first read of a page that is gone.
using MapViewFn = LPVOID(WINAPI*)(HANDLE, DWORD, DWORD, DWORD, SIZE_T);
MapViewFn realMapView = nullptr;
const std::filesystem::path* cutWhenMapped = nullptr;
LPVOID WINAPI MapThenCut(HANDLE mapping, DWORD access, DWORD high, DWORD low, SIZE_T size) {
    LPVOID view = realMapView(mapping, access, high, low, size);
    if (view != nullptr && cutWhenMapped != nullptr) TruncateFromLinux(*cutWhenMapped, 0);
    return view;
}

}  // namespace

// A cut between a load's mapping and its header read: each such load fails with
// IndexUnavailable, counts nothing and keeps no lock, while other threads query a sound file
// exactly; once the file is whole again it loads as usual. Loads run one at a time (each
// holds the cache lock exclusively), so the loading threads take turns.
TEST(Truncation, CutShortFromLinuxDuringALoadsHeaderRead) {
    const FileAndSoundCopy files;
    const std::filesystem::path& file = files.file;
    const PathString& path = files.path;
    const PathString& sound = files.sound;
    const std::vector<unsigned char>& bytes = files.bytes;
    Vantrel_ClearCache();
    ExpectExact(Ask(sound));
    realMapView = reinterpret_cast<MapViewFn>(
        RedirectImport("MapViewOfFile", reinterpret_cast<void*>(MapThenCut)));
    ASSERT_NE(realMapView, nullptr) << "the DLL no longer imports MapViewOfFile";

    constexpr int Loaders = 2;
    constexpr int Queriers = 2;
    constexpr int Rounds = 4;
    std::atomic<int> wrong{0}, loadersLeft{Loaders}, soundQueries{0};
    std::mutex turns;
    cutWhenMapped = &file;
    {
        Watchdog watchdog(120s, "loads whose header read faults");
        std::vector<std::thread> threads;
        for (int t = 0; t < Loaders; ++t) {
            threads.emplace_back([&] {
                for (int r = 0; r < Rounds; ++r) {
                    std::lock_guard<std::mutex> turn(turns);
                    std::uint32_t count = 99;
                    if (Vantrel_Warm(path.c_str(), &count) != Vantrel_IndexUnavailable ||
                        count != 0) {
                        ++wrong;
                    }
                    const Answer a = Ask(path);
                    if (a.status != Vantrel_IndexUnavailable || a.count != 0) ++wrong;
                    WriteFile(file, bytes);  // whole again, for the next load to cut
                }
                --loadersLeft;
            });
        }
        for (int t = 0; t < Queriers; ++t) {
            threads.emplace_back([&] {
                while (loadersLeft > 0) {
                    const Answer a = Ask(sound);
                    if (a.status != Vantrel_Ok || a.records != ExpectedRecords) ++wrong;
                    ++soundQueries;
                }
            });
        }
        for (std::thread& t : threads) t.join();
    }
    cutWhenMapped = nullptr;
    RedirectImport("MapViewOfFile", reinterpret_cast<void*>(realMapView));
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(Vantrel_CacheMisses(), 1u) << "a load whose header read faulted was counted";
    EXPECT_EQ(Vantrel_RecordsScanned(), std::uint64_t{Records} * (soundQueries.load() + 1));

    ClearWithinBound();
    ExpectExact(Ask(path));
    EXPECT_EQ(Vantrel_CacheMisses(), 1u);
}
