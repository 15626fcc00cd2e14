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

#include "index_files.h"
#include "watchdog.h"

using namespace vantrel_test;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t Records = 3000;  // 72 032 bytes: 18 pages
constexpr std::uint64_t Query = 0x3;
constexpr std::uint32_t Capacity = 4;

// Record 5 carries one asked-for tag, the last record both; the rest none. The full match
// sits in the last page, so any truncation past the first page takes it away.
std::vector<std::uint64_t> Masks() {
    std::vector<std::uint64_t> masks(Records, 0x10);
    masks[5] = 0x2;
    masks[Records - 1] = 0x7;
    return masks;
}
const std::vector<std::uint32_t> ExpectedRecords = {Records - 1, 5};
const std::vector<std::uint32_t> ExpectedScores = {2, 1};

struct Answer {
    Vantrel_Status status;
    std::uint32_t count;
    std::vector<std::uint32_t> records;
    std::vector<std::uint32_t> scores;
};

Answer Ask(const PathString& path) {
    Answer a{};
    std::uint32_t records[Capacity], scores[Capacity];
    a.count = 99;
    a.status = Vantrel_TopTags(path.c_str(), Query, Capacity, records, scores, &a.count);
    if (a.status == Vantrel_Ok) {
        a.records.assign(records, records + std::min(a.count, Capacity));
        a.scores.assign(scores, scores + std::min(a.count, Capacity));
    }
    return a;
}

void ExpectExact(const Answer& a) {
    ASSERT_EQ(a.status, Vantrel_Ok);
    EXPECT_EQ(a.count, ExpectedRecords.size());
    EXPECT_EQ(a.records, ExpectedRecords);
    EXPECT_EQ(a.scores, ExpectedScores);
}

// Whether the answer is the expected one with some entries left out.
bool IsPartOfExpected(const Answer& a) {
    std::size_t k = 0;
    for (std::size_t e = 0; e < ExpectedRecords.size() && k < a.records.size(); ++e) {
        if (a.records[k] == ExpectedRecords[e] && a.scores[k] == ExpectedScores[e]) ++k;
    }
    return k == a.records.size() && a.count == a.records.size();
}

// A clear needs the lock exclusively: it returns only if no call left it held.
void ClearWithinBound() {
    WithinBound(10s, "Vantrel_ClearCache after a fault", [] { Vantrel_ClearCache(); });
}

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
    auto* base = reinterpret_cast<unsigned char*>(GetModuleHandleW(L"Vantrel.dll"));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         d->Name != 0; ++d) {
        auto* names = reinterpret_cast<const IMAGE_THUNK_DATA64*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA64*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL64(names->u1.Ordinal)) continue;
            const auto* byName =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(byName->Name, name) != 0) continue;
            void** slot = reinterpret_cast<void**>(&slots->u1.Function);
            DWORD old = 0;
            VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old);
            void* earlier = *slot;
            *slot = replacement;
            VirtualProtect(slot, sizeof *slot, old, &old);
            return earlier;
        }
    }
    return nullptr;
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
    struct Case {
        const char* name;
        std::uintmax_t size;
    };
    // Every size leaves the full match in a lost page; the first page survives in all but
    // the first, so the scan reads valid-looking zeros before it faults.
    const Case cases[] = {{"emptied", 0}, {"header only", 32}, {"two pages left", 8192}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::vector<unsigned char> bytes = IndexBytes(Masks());
        const std::filesystem::path file = dir.File("x.vtrx", bytes);
        const std::filesystem::path copy = dir.File("copy.vtrx", bytes);
        const PathString path = ToPathString(file);
        Vantrel_ClearCache();
        ExpectExact(Ask(path));

        TruncateFromLinux(file, c.size);
        const std::uint64_t scanned = Vantrel_RecordsScanned();
        const std::uint64_t hits = Vantrel_CacheHits();
        // Twice: the first fault must leave the guard ready for the next one.
        for (int round = 0; round < 2; ++round) {
            const Answer a = Ask(path);
            EXPECT_EQ(a.status, Vantrel_IndexUnavailable);
            EXPECT_EQ(a.count, 0u);
        }
        EXPECT_EQ(Vantrel_RecordsScanned(), scanned) << "a failed scan counted its records";
        EXPECT_EQ(Vantrel_CacheHits(), hits + 2) << "each failed query found the file cached";

        // Restored in place, the cached mapping serves the file again: a hit, no reload.
        RestoreFromLinux(file, copy);
        const std::uint64_t misses = Vantrel_CacheMisses();
        ExpectExact(Ask(path));
        EXPECT_EQ(Vantrel_CacheMisses(), misses);

        // The lock is free, and a reload works as usual.
        TruncateFromLinux(file, c.size);
        EXPECT_EQ(Ask(path).status, Vantrel_IndexUnavailable);
        ClearWithinBound();
        WriteFile(file, bytes);
        ExpectExact(Ask(path));
        EXPECT_EQ(Vantrel_CacheMisses(), 1u);
    }
}

// Faults are taken by the thread that faulted; queries of a sound file on other threads
// at the same time keep their exact results.
TEST(Truncation, FaultsOnManyThreadsAtOnce) {
    TempDir dir;
    const std::vector<unsigned char> bytes = IndexBytes(Masks());
    const std::filesystem::path shrunk = dir.File("shrunk.vtrx", bytes);
    const PathString shrunkPath = ToPathString(shrunk);
    const PathString soundPath = ToPathString(dir.File("sound.vtrx", bytes));
    Vantrel_ClearCache();
    ExpectExact(Ask(shrunkPath));
    ExpectExact(Ask(soundPath));
    TruncateFromLinux(shrunk, 0);

    constexpr int Threads = 8;
    constexpr int Rounds = 200;
    std::atomic<int> wrong{0};
    {
        Watchdog watchdog(60s, "queries of a truncated file");
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t) {
            threads.emplace_back([&, t] {
                for (int r = 0; r < Rounds; ++r) {
                    if (t % 2 == 0) {
                        const Answer a = Ask(shrunkPath);
                        if (a.status != Vantrel_IndexUnavailable || a.count != 0) ++wrong;
                    } else {
                        const Answer a = Ask(soundPath);
                        if (a.status != Vantrel_Ok || a.records != ExpectedRecords ||
                            a.scores != ExpectedScores) {
                            ++wrong;
                        }
                    }
                }
            });
        }
        for (std::thread& t : threads) t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    ClearWithinBound();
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
        // At least half a second, and on until both outcomes were seen: on a loaded machine
        // the truncating process can win every race for a while.
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0;; ++round) {
                    const auto elapsed = std::chrono::steady_clock::now() - start;
                    if (elapsed >= 500ms && ((ok > 0 && unavailable > 0) || elapsed >= 30s)) break;
                    std::uint32_t count = 0;
                    const Vantrel_Status warm = Vantrel_Warm(path.c_str(), &count);
                    if (warm == Vantrel_Ok && count == Records) {
                        ++ok;
                    } else if (warm == Vantrel_IndexUnavailable) {
                        ++unavailable;
                    } else {
                        ++wrong;
                    }
                    const Answer a = Ask(path);
                    if (a.status == Vantrel_Ok) {
                        // A page read while it is being rewritten may still hold zeros: such
                        // a record drops out, which leaves a part of the answer in its order.
                        if (!IsPartOfExpected(a)) ++wrong;
                        ++ok;
                    } else if (a.status == Vantrel_IndexUnavailable) {
                        ++unavailable;
                    } else {
                        ++wrong;
                    }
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
    TempDir dir;
    const std::vector<unsigned char> bytes = IndexBytes(Masks());
    const std::filesystem::path file = dir.File("x.vtrx", bytes);
    const PathString path = ToPathString(file);
    const PathString sound = ToPathString(dir.File("sound.vtrx", bytes));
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
