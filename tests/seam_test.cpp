// The index file and the cache over the in-memory file services of support/fake_files:
// failures no real file system produces on demand, the order of every release, and the
// cache's internal state (slots, cursor) that the exports do not show.
#ifdef _WIN32
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cache/index_cache.h"
#include "fake_files.h"
#include "library_calls.h"
#include "paths.h"

using namespace vantrel_test;
using fake_files::Call;
using fake_files::Op;
using vantrel::indexCache;
using vantrel::MappedIndex;

namespace {

constexpr std::uint32_t Slots = vantrel::SlotCount;

// A one-way gate: threads wait until a test opens it.
class Gate {
  public:
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Holds whichever thread reaches `op` in the fake there, until Release.
class HoldAt {
  public:
    explicit HoldAt(Op op) : op_(op) {
        fake_files::SetHook(op, [this] {
            inside_.Open();
            letGo_.Wait();
        });
    }
    // Returns once a thread is held; later calls of the op go through.
    void WaitUntilHeld() {
        inside_.Wait();
        fake_files::SetHook(op_, nullptr);
    }
    void Release() { letGo_.Open(); }

  private:
    Op op_;
    Gate inside_, letGo_;
};

// A clear on a thread of its own, to see it wait for a hold of the cache lock.
class BackgroundClear {
  public:
    BackgroundClear()
        : thread_([this] {
              Vantrel_ClearCache();
              cleared_ = true;
          }) {}
    // Whether the clear has returned, after giving it time to.
    bool ClearedAfterAWhile() {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return cleared_;
    }
    void Join() { thread_.join(); }

  private:
    std::atomic<bool> cleared_{false};
    std::thread thread_;
};

// True when nobody holds the cache lock in either mode: a try-lock, so that a hold leaked
// by the thread that asks cannot make it wait forever.
bool LockIsFree() {
#ifdef _WIN32
    const PSRWLOCK lock = reinterpret_cast<PSRWLOCK>(&indexCache.cacheLock);
    if (!TryAcquireSRWLockExclusive(lock)) return false;
    ReleaseSRWLockExclusive(lock);
#else
    if (pthread_rwlock_trywrlock(&indexCache.cacheLock.native) != 0) return false;
    pthread_rwlock_unlock(&indexCache.cacheLock.native);
#endif
    return true;
}

PathString Numbered(int i) {
    std::u16string name = u"idx/P";
    const std::string digits = std::to_string(i);
    name.append(digits.begin(), digits.end());
    name += u".vtrx";
    return Units(name);
}

std::vector<std::uint64_t> Masks(std::uint32_t count) {
    std::vector<std::uint64_t> masks(count);
    for (std::uint32_t i = 0; i < count; ++i) masks[i] = (std::uint64_t{1} << (i % 64)) | 1;
    return masks;
}

// Registers a valid index of `count` records under `path`.
void AddIndex(const PathString& path, std::uint32_t count) {
    fake_files::AddFile(path, IndexBytes(Masks(count)));
}

// The slot that holds exactly these units, or -1.
int SlotOf(const PathString& path) {
    for (std::uint32_t i = 0; i < Slots; ++i) {
        const MappedIndex& slot = indexCache.slots[i];
        if (slot.view != nullptr && PathString(slot.path) == path) return static_cast<int>(i);
    }
    return -1;
}

bool IsEmpty(const MappedIndex& record) {
    for (Vantrel_PathUnit unit : record.path) {
        if (unit != 0) return false;
    }
    return record.fileHandle == 0 && record.mappingHandle == 0 && record.view == nullptr &&
           record.recordCount == 0;
}

std::vector<unsigned char> Bytes(const void* at, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(at);
    return std::vector<unsigned char>(p, p + size);
}

std::vector<unsigned char> SlotBytes() {
    return Bytes(indexCache.slots, sizeof indexCache.slots);
}

// The log without the guarded reads, for comparing the calls of a load: whether a load
// reads its header inside a guarded read is the backend's business.
std::vector<Op> LoadOps() {
    std::vector<Op> ops;
    for (Op op : fake_files::LoggedOps()) {
        if (op != Op::GuardedRead) ops.push_back(op);
    }
    return ops;
}

// Whether a load reads the header through RunGuardedRead (so that a fault there can be
// injected too). Leaves the fake's log empty.
bool LoadReadsHeaderGuarded() {
    const PathString probe = Units(u"probe.vtrx");
    fake_files::AddFile(probe, IndexBytes({1}));
    fake_files::ClearLog();
    MappedIndex record{};
    EXPECT_EQ(vantrel::LoadIndexFile(probe.c_str(), &record), Vantrel_Ok);
    vantrel::CloseMappedIndex(&record);
    const std::vector<Op> ops = fake_files::LoggedOps();
    fake_files::ClearLog();
    return std::find(ops.begin(), ops.end(), Op::GuardedRead) != ops.end();
}

std::string Describe(const std::vector<Op>& ops) {
    std::string text;
    for (Op op : ops) text += std::string(text.empty() ? "" : ", ") + fake_files::Name(op);
    return "[" + text + "]";
}

std::string Describe(const std::vector<std::string>& problems) {
    std::string text;
    for (const std::string& problem : problems) text += problem + "\n";
    return text;
}

// Fills slots 0 to 7 with P0 to P7 (P0 holding 1 record, P1 2, ...).
void FillAllSlots() {
    for (int i = 0; i < 8; ++i) {
        AddIndex(Numbered(i), static_cast<std::uint32_t>(i + 1));
        ASSERT_EQ(Warm(Numbered(i)), Vantrel_Ok);
    }
}

class Seam : public ::testing::Test {
  protected:
    void SetUp() override {
        vantrel::ClearIndexCache();
        fake_files::Reset();
    }
    void TearDown() override {
        // Clearing releases what the slots own; anything still live after it leaked.
        vantrel::ClearIndexCache();
        EXPECT_EQ(fake_files::LiveViews(), 0);
        EXPECT_EQ(fake_files::LiveMappings(), 0);
        EXPECT_EQ(fake_files::LiveFiles(), 0);
        EXPECT_TRUE(fake_files::Problems().empty()) << Describe(fake_files::Problems());
        EXPECT_TRUE(LockIsFree());
        fake_files::Reset();
    }
};

}  // namespace

// ---- Loading one file ------------------------------------------------------------------

TEST_F(Seam, LoadFillsTheWholeRecordWithWhatItAcquired) {
    const PathString path = Units(u"Dir\\Sub/MiXeD.vtrx");
    AddIndex(path, 3);
    MappedIndex record{};
    ASSERT_EQ(vantrel::LoadIndexFile(path.c_str(), &record), Vantrel_Ok);
    const std::vector<Call> log = fake_files::Log();
    ASSERT_EQ(LoadOps(),
              (std::vector<Op>{Op::Open, Op::QuerySize, Op::CreateMapping, Op::MapView}));
    EXPECT_EQ(record.fileHandle, log[0].handle);
    EXPECT_EQ(record.mappingHandle, log[2].handle);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(record.view), log[3].handle);
    EXPECT_EQ(record.recordCount, 3u);
    // The path exactly as passed (case and separators kept), then zeros to the end.
    EXPECT_EQ(PathString(record.path), path);
    for (std::size_t i = path.size(); i < vantrel::MaxPathUnits; ++i) {
        ASSERT_EQ(record.path[i], 0) << "unit " << i;
    }
    EXPECT_EQ(fake_files::LiveViews(), 1);
    vantrel::CloseMappedIndex(&record);
    EXPECT_TRUE(IsEmpty(record));
}

TEST_F(Seam, ViewIsEightByteAlignedSoEveryMaskLoadIsAligned) {
    AddIndex(Units(u"a.vtrx"), 5);
    MappedIndex record{};
    ASSERT_EQ(vantrel::LoadIndexFile(Units(u"a.vtrx").c_str(), &record), Vantrel_Ok);
    for (std::uint32_t i = 0; i < record.recordCount; ++i) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(vantrel::TagMaskOf(record, i)) % 8, 0u);
    }
    EXPECT_EQ(*vantrel::TagMaskOf(record, 4), Masks(5)[4]);
    vantrel::CloseMappedIndex(&record);
}

TEST_F(Seam, CloseOnAnEmptyRecordMakesNoCall) {
    MappedIndex record{};
    vantrel::CloseMappedIndex(&record);
    EXPECT_TRUE(fake_files::Log().empty()) << Describe(fake_files::LoggedOps());
    EXPECT_TRUE(IsEmpty(record));
}

TEST_F(Seam, CloseReleasesViewThenMappingThenFileAndZeroesTheRecord) {
    const PathString path = Units(u"a.vtrx");
    AddIndex(path, 2);
    MappedIndex record{};
    ASSERT_EQ(vantrel::LoadIndexFile(path.c_str(), &record), Vantrel_Ok);
    const MappedIndex loaded = record;
    fake_files::ClearLog();
    vantrel::CloseMappedIndex(&record);
    const std::vector<Call> log = fake_files::Log();
    ASSERT_EQ(fake_files::LoggedOps(),
              (std::vector<Op>{Op::UnmapView, Op::CloseMapping, Op::CloseFile}));
    EXPECT_EQ(log[0].handle, reinterpret_cast<std::uintptr_t>(loaded.view));
    EXPECT_EQ(log[1].handle, loaded.mappingHandle);
    EXPECT_EQ(log[2].handle, loaded.fileHandle);
    EXPECT_TRUE(IsEmpty(record));
    // A second close of the now empty record releases nothing twice.
    fake_files::ClearLog();
    vantrel::CloseMappedIndex(&record);
    EXPECT_TRUE(fake_files::Log().empty());
}

TEST_F(Seam, BadPathsAreRejectedWithoutAnyCall) {
    const PathString longPath = Repeat(u'a', 260);
    AddIndex(longPath, 1);
    MappedIndex record{};
    EXPECT_EQ(vantrel::LoadIndexFile(nullptr, &record), Vantrel_InvalidArgument);
    EXPECT_EQ(vantrel::LoadIndexFile(Units(u"").c_str(), &record), Vantrel_InvalidArgument);
    EXPECT_EQ(vantrel::LoadIndexFile(longPath.c_str(), &record), Vantrel_InvalidArgument);
    EXPECT_EQ(vantrel::LoadIndexFile(Repeat(u'a', 1000).c_str(), &record), Vantrel_InvalidArgument);
    EXPECT_TRUE(fake_files::Log().empty()) << Describe(fake_files::LoggedOps());
    EXPECT_TRUE(IsEmpty(record));
    EXPECT_EQ(fake_files::OpenCount(longPath), 0);
}

TEST_F(Seam, PathOf259UnitsLoadsAndIsStoredWhole) {
    const PathString path = Repeat(u'b', 258) + Units(u"Z");
    ASSERT_EQ(path.size(), 259u);
    AddIndex(path, 1);
    Vantrel_U32 count = 0;
    ASSERT_EQ(Warm(path, &count), Vantrel_Ok);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(SlotOf(path), 0);
    EXPECT_EQ(indexCache.slots[0].path[258], u'Z');
    EXPECT_EQ(indexCache.slots[0].path[259], 0);
}

// ---- Fault injection: each platform call of a load fails in turn --------------------------

namespace {

struct Fault {
    const char* name;
    // What makes the load fail: an injected failure of this call, or else a file that is
    // bad in itself.
    std::optional<Op> failing;
    std::vector<unsigned char> bytes;
    std::int64_t reportedSize;  // -1: the file's length
    std::vector<Op> expected;   // the calls of the load, releases included
};

std::vector<Fault> Faults() {
    const std::vector<unsigned char> good = IndexBytes(Masks(4));
    const std::vector<unsigned char> badHeader =
        HeaderBytes(format::Magic, 2, 4, format::RecordSize);
    std::vector<unsigned char> badVersion = good;
    std::copy(badHeader.begin(), badHeader.end(), badVersion.begin());
    const std::vector<unsigned char> shortFile(good.begin(), good.begin() + 31);
    return {
        {"open fails", Op::Open, good, -1, {Op::Open}},
        {"size query fails", Op::QuerySize, good, -1, {Op::Open, Op::QuerySize, Op::CloseFile}},
        {"file of 31 bytes", std::nullopt, shortFile, -1, {Op::Open, Op::QuerySize, Op::CloseFile}},
        {"negative size", std::nullopt, good, -5, {Op::Open, Op::QuerySize, Op::CloseFile}},
        {"mapping fails",
         Op::CreateMapping,
         good,
         -1,
         {Op::Open, Op::QuerySize, Op::CreateMapping, Op::CloseFile}},
        {"view fails",
         Op::MapView,
         good,
         -1,
         {Op::Open, Op::QuerySize, Op::CreateMapping, Op::MapView, Op::CloseMapping,
          Op::CloseFile}},
        {"header invalid",
         std::nullopt,
         badVersion,
         -1,
         {Op::Open, Op::QuerySize, Op::CreateMapping, Op::MapView, Op::UnmapView, Op::CloseMapping,
          Op::CloseFile}},
        {"size differs from the header",
         std::nullopt,
         good,
         format::FileSize(4) + 1,
         {Op::Open, Op::QuerySize, Op::CreateMapping, Op::MapView, Op::UnmapView, Op::CloseMapping,
          Op::CloseFile}},
        // Only where the load reads the header in a guarded read (see Faulted below).
        {"header read faults",
         Op::GuardedRead,
         good,
         -1,
         {Op::Open, Op::QuerySize, Op::CreateMapping, Op::MapView, Op::UnmapView, Op::CloseMapping,
          Op::CloseFile}},
    };
}

// The cases that apply to this build's load.
std::vector<Fault> ApplicableFaults() {
    const bool guarded = LoadReadsHeaderGuarded();
    std::vector<Fault> faults;
    for (Fault& fault : Faults()) {
        if (fault.failing != Op::GuardedRead || guarded) faults.push_back(std::move(fault));
    }
    return faults;
}

const PathString FaultPath = Units(u"fault.vtrx");

void Arm(const Fault& fault) {
    fake_files::AddFile(FaultPath, fault.bytes);
    if (fault.reportedSize != -1) fake_files::SetReportedSize(FaultPath, fault.reportedSize);
    if (fault.failing) fake_files::FailNth(*fault.failing, 1);
    fake_files::ClearLog();
}

// Checks that each release in `log` (from `from` on) gives back what the same load
// acquired: the view it mapped, the mapping it created, the file it opened.
void ExpectReleasesMatchAcquisitions(const std::vector<Call>& log, std::size_t from) {
    std::uintptr_t file = 0, mapping = 0, view = 0;
    for (std::size_t i = from; i < log.size(); ++i) {
        const Call& call = log[i];
        switch (call.op) {
            case Op::Open:
                file = call.handle;
                break;
            case Op::CreateMapping:
                mapping = call.handle;
                break;
            case Op::MapView:
                view = call.handle;
                break;
            case Op::QuerySize:
                EXPECT_EQ(call.handle, file);
                break;
            case Op::UnmapView:
                EXPECT_EQ(call.handle, view);
                break;
            case Op::CloseMapping:
                EXPECT_EQ(call.handle, mapping);
                break;
            case Op::CloseFile:
                EXPECT_EQ(call.handle, file);
                break;
            case Op::GuardedRead:
                EXPECT_EQ(call.handle, view);
                break;
        }
    }
}

void ExpectNothingHeld() {
    EXPECT_EQ(fake_files::LiveViews(), 0);
    EXPECT_EQ(fake_files::LiveMappings(), 0);
    EXPECT_EQ(fake_files::LiveFiles(), 0);
}

}  // namespace

TEST_F(Seam, FaultLeavesTheDestinationByteForByteAndReleasesInOrder) {
    for (const Fault& fault : ApplicableFaults()) {
        SCOPED_TRACE(fault.name);
        Arm(fault);
        MappedIndex destination;
        std::memset(&destination, 0x5C, sizeof destination);
        const std::vector<unsigned char> before = Bytes(&destination, sizeof destination);
        EXPECT_EQ(vantrel::LoadIndexFile(FaultPath.c_str(), &destination),
                  Vantrel_IndexUnavailable);
        EXPECT_EQ(Bytes(&destination, sizeof destination), before);
        EXPECT_EQ(LoadOps(), fault.expected) << Describe(fake_files::LoggedOps());
        ExpectReleasesMatchAcquisitions(fake_files::Log(), 0);
        ExpectNothingHeld();
        EXPECT_TRUE(fake_files::Problems().empty()) << Describe(fake_files::Problems());
    }
}

TEST_F(Seam, FaultWithAFreeSlotLeavesTheCacheAsItWas) {
    for (int i = 0; i < 3; ++i) AddIndex(Numbered(i), 2);
    for (const Fault& fault : ApplicableFaults()) {
        SCOPED_TRACE(fault.name);
        for (int entry = 0; entry < 2; ++entry) {
            SCOPED_TRACE(entry == 0 ? "Vantrel_Warm" : "Vantrel_TopTags");
            vantrel::ClearIndexCache();
            for (int i = 0; i < 3; ++i) ASSERT_EQ(Warm(Numbered(i)), Vantrel_Ok);
            ASSERT_EQ(Warm(Numbered(1)), Vantrel_Ok);  // one hit, so no counter is 0
            const std::vector<unsigned char> slots = SlotBytes();
            const Counters counters = ReadCounters();
            Arm(fault);

            Vantrel_U32 count = 77;
            Vantrel_U32 records[4] = {9, 9, 9, 9};
            Vantrel_U32 scores[4] = {9, 9, 9, 9};
            const Vantrel_Status status =
                entry == 0 ? Vantrel_Warm(FaultPath.c_str(), &count)
                           : Vantrel_TopTags(FaultPath.c_str(), 1, 4, records, scores, &count);
            EXPECT_EQ(status, Vantrel_IndexUnavailable);
            EXPECT_EQ(count, 0u);
            for (int k = 0; k < 4; ++k) EXPECT_TRUE(records[k] == 9 && scores[k] == 9);
            EXPECT_EQ(LoadOps(), fault.expected) << Describe(fake_files::LoggedOps());
            ExpectReleasesMatchAcquisitions(fake_files::Log(), 0);
            EXPECT_EQ(SlotBytes(), slots);
            EXPECT_EQ(indexCache.evictionCursor, 0u);
            EXPECT_EQ(ReadCounters(), counters);
            EXPECT_EQ(fake_files::LiveViews(), 3);
            EXPECT_EQ(fake_files::LiveFiles(), 3);
            EXPECT_TRUE(LockIsFree());

            // The injected failure was one call only: the same path loads now.
            if (fault.failing) {
                Vantrel_U32 loaded = 0;
                EXPECT_EQ(Vantrel_Warm(FaultPath.c_str(), &loaded), Vantrel_Ok);
                EXPECT_EQ(loaded, 4u);
                EXPECT_EQ(SlotOf(FaultPath), 3);
            }
        }
    }
}

TEST_F(Seam, FaultWithAllSlotsFullEmptiesTheVictimAndAdvancesTheCursor) {
    int round = 0;
    for (const Fault& fault : ApplicableFaults()) {
        SCOPED_TRACE(fault.name);
        vantrel::ClearIndexCache();
        FillAllSlots();
        // Let the cursor point somewhere else than slot 0 for every other case.
        const std::uint32_t cursor = static_cast<std::uint32_t>(round++ * 3);
        indexCache.evictionCursor = cursor;
        const std::uint32_t victim = cursor % Slots;
        const MappedIndex before = indexCache.slots[victim];
        const std::vector<unsigned char> slots = SlotBytes();
        const Counters counters = ReadCounters();
        Arm(fault);

        Vantrel_U32 count = 77;
        EXPECT_EQ(Vantrel_Warm(FaultPath.c_str(), &count), Vantrel_IndexUnavailable);
        EXPECT_EQ(count, 0u);

        // The victim is released first (view, mapping, file), then the load runs.
        std::vector<Op> expected = {Op::UnmapView, Op::CloseMapping, Op::CloseFile};
        expected.insert(expected.end(), fault.expected.begin(), fault.expected.end());
        EXPECT_EQ(LoadOps(), expected) << Describe(fake_files::LoggedOps());
        const std::vector<Call> log = fake_files::Log();
        ASSERT_GE(log.size(), 3u);
        EXPECT_EQ(log[0].handle, reinterpret_cast<std::uintptr_t>(before.view));
        EXPECT_EQ(log[1].handle, before.mappingHandle);
        EXPECT_EQ(log[2].handle, before.fileHandle);
        ExpectReleasesMatchAcquisitions(log, 3);

        EXPECT_TRUE(IsEmpty(indexCache.slots[victim]));
        EXPECT_EQ(indexCache.evictionCursor, cursor + 1);
        for (std::uint32_t i = 0; i < Slots; ++i) {
            if (i == victim) continue;
            EXPECT_EQ(Bytes(&indexCache.slots[i], sizeof(MappedIndex)),
                      std::vector<unsigned char>(slots.begin() + i * sizeof(MappedIndex),
                                                 slots.begin() + (i + 1) * sizeof(MappedIndex)))
                << "slot " << i;
        }
        EXPECT_EQ(ReadCounters(), counters);
        EXPECT_EQ(fake_files::LiveViews(), 7);
        EXPECT_EQ(fake_files::LiveMappings(), 7);
        EXPECT_EQ(fake_files::LiveFiles(), 7);
        EXPECT_TRUE(LockIsFree());

        // The next new path goes into the emptied slot and leaves the cursor alone.
        const PathString next = Units(u"next.vtrx");
        AddIndex(next, 2);
        ASSERT_EQ(Warm(next), Vantrel_Ok);
        EXPECT_EQ(SlotOf(next), static_cast<int>(victim));
        EXPECT_EQ(indexCache.evictionCursor, cursor + 1);
    }
}

TEST_F(Seam, BadPathWithAllSlotsFullEvictsTooButMakesNoFileCall) {
    const std::vector<PathString> bad = {Units(u""), Repeat(u'x', 260), Units(u"missing.vtrx")};
    const std::vector<Vantrel_Status> expected = {Vantrel_InvalidArgument, Vantrel_InvalidArgument,
                                                  Vantrel_IndexUnavailable};
    for (std::uint32_t k = 0; k < bad.size(); ++k) {
        SCOPED_TRACE(k);
        vantrel::ClearIndexCache();
        FillAllSlots();
        indexCache.evictionCursor = k + 4;
        const Counters counters = ReadCounters();
        fake_files::ClearLog();
        Vantrel_U32 count = 77;
        EXPECT_EQ(Vantrel_Warm(bad[k].c_str(), &count), expected[k]);
        EXPECT_EQ(count, 0u);
        EXPECT_TRUE(IsEmpty(indexCache.slots[k + 4]));
        EXPECT_EQ(indexCache.evictionCursor, k + 5);
        std::vector<Op> calls = {Op::UnmapView, Op::CloseMapping, Op::CloseFile};
        if (expected[k] == Vantrel_IndexUnavailable) calls.push_back(Op::Open);
        EXPECT_EQ(LoadOps(), calls) << Describe(fake_files::LoggedOps());
        EXPECT_EQ(ReadCounters(), counters);
        EXPECT_EQ(fake_files::LiveFiles(), 7);
        // With that slot now empty, another bad path evicts nothing.
        fake_files::ClearLog();
        EXPECT_EQ(Vantrel_Warm(bad[k].c_str(), &count), expected[k]);
        EXPECT_EQ(indexCache.evictionCursor, k + 5);
        EXPECT_EQ(fake_files::LiveFiles(), 7);
    }
}

TEST_F(Seam, FailedQueryReadReleasesTheLockAndCountsNoRecords) {
    const PathString path = Units(u"a.vtrx");
    AddIndex(path, 6);
    ASSERT_EQ(Warm(path), Vantrel_Ok);
    fake_files::FailNth(Op::GuardedRead, 1);
    Vantrel_U32 records[3] = {7, 7, 7}, scores[3] = {7, 7, 7}, count = 9;
    EXPECT_EQ(Vantrel_TopTags(path.c_str(), 1, 3, records, scores, &count),
              Vantrel_IndexUnavailable);
    EXPECT_EQ(count, 0u);
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(records[k] == 7 && scores[k] == 7);
    EXPECT_EQ(Vantrel_RecordsScanned(), 0u);
    EXPECT_EQ(Vantrel_CacheHits(), 1u);
    EXPECT_TRUE(LockIsFree());
    // The slot stays; the next query reads it normally.
    EXPECT_EQ(Vantrel_TopTags(path.c_str(), 1, 3, records, scores, &count), Vantrel_Ok);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(Vantrel_RecordsScanned(), 3u);
}

// ---- Slot choice and eviction ----------------------------------------------------------

TEST_F(Seam, FirstEightLoadsFillSlotsInOrderWithoutTouchingTheCursor) {
    for (int i = 0; i < 8; ++i) {
        AddIndex(Numbered(i), 1);
        ASSERT_EQ(Warm(Numbered(i)), Vantrel_Ok);
        EXPECT_EQ(SlotOf(Numbered(i)), i);
        EXPECT_EQ(indexCache.evictionCursor, 0u);
    }
    EXPECT_EQ(Vantrel_CacheMisses(), 8u);
    EXPECT_EQ(Vantrel_CacheHits(), 0u);
}

TEST_F(Seam, EvictionRotatesStrictlyBySlotIndex) {
    FillAllSlots();
    for (int i = 8; i < 10; ++i) AddIndex(Numbered(i), 1);
    // Hits on P0 and P1 right before do not save them: there is no recency.
    ASSERT_EQ(Warm(Numbered(0)), Vantrel_Ok);
    ASSERT_EQ(Warm(Numbered(1)), Vantrel_Ok);

    ASSERT_EQ(Warm(Numbered(8)), Vantrel_Ok);
    EXPECT_EQ(SlotOf(Numbered(8)), 0);
    EXPECT_EQ(SlotOf(Numbered(0)), -1);
    EXPECT_EQ(indexCache.evictionCursor, 1u);

    ASSERT_EQ(Warm(Numbered(9)), Vantrel_Ok);
    EXPECT_EQ(SlotOf(Numbered(9)), 1);
    EXPECT_EQ(SlotOf(Numbered(1)), -1);
    EXPECT_EQ(indexCache.evictionCursor, 2u);

    const std::uint64_t misses = Vantrel_CacheMisses();
    Vantrel_U32 count = 0;
    ASSERT_EQ(Warm(Numbered(0), &count), Vantrel_Ok);  // P0 again: evicts P2, a miss
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(SlotOf(Numbered(0)), 2);
    EXPECT_EQ(SlotOf(Numbered(2)), -1);
    EXPECT_EQ(indexCache.evictionCursor, 3u);
    EXPECT_EQ(Vantrel_CacheMisses(), misses + 1);
    for (int i = 3; i < 8; ++i) EXPECT_EQ(SlotOf(Numbered(i)), i);
}

TEST_F(Seam, EvictionCursorWrapsAfterTwoToTheThirtyTwoEvictions) {
    FillAllSlots();
    for (int i = 8; i < 11; ++i) AddIndex(Numbered(i), 1);
    indexCache.evictionCursor = 0xFFFFFFFFu;
    ASSERT_EQ(Warm(Numbered(8)), Vantrel_Ok);
    EXPECT_EQ(SlotOf(Numbered(8)), 7);
    EXPECT_EQ(indexCache.evictionCursor, 0u);
    ASSERT_EQ(Warm(Numbered(9)), Vantrel_Ok);
    EXPECT_EQ(SlotOf(Numbered(9)), 0);
    EXPECT_EQ(indexCache.evictionCursor, 1u);
    ASSERT_EQ(Warm(Numbered(10)), Vantrel_Ok);
    EXPECT_EQ(SlotOf(Numbered(10)), 1);
}

TEST_F(Seam, EvictionReleasesTheVictimBeforeOpeningTheNewFile) {
    FillAllSlots();
    AddIndex(Numbered(8), 1);
    const MappedIndex victim = indexCache.slots[0];
    fake_files::ClearLog();
    ASSERT_EQ(Warm(Numbered(8)), Vantrel_Ok);
    const std::vector<Call> log = fake_files::Log();
    ASSERT_EQ(LoadOps(), (std::vector<Op>{Op::UnmapView, Op::CloseMapping, Op::CloseFile, Op::Open,
                                          Op::QuerySize, Op::CreateMapping, Op::MapView}));
    EXPECT_EQ(log[0].handle, reinterpret_cast<std::uintptr_t>(victim.view));
    EXPECT_EQ(log[1].handle, victim.mappingHandle);
    EXPECT_EQ(log[2].handle, victim.fileHandle);
    EXPECT_EQ(fake_files::LiveFiles(), 8);
}

TEST_F(Seam, FailedLoadIntoAFreeSlotLeavesTheCursor) {
    for (int i = 0; i < 7; ++i) {
        AddIndex(Numbered(i), 1);
        ASSERT_EQ(Warm(Numbered(i)), Vantrel_Ok);
    }
    indexCache.evictionCursor = 5;  // as if after earlier evictions
    const std::vector<unsigned char> slots = SlotBytes();
    EXPECT_EQ(Warm(Units(u"missing.vtrx")), Vantrel_IndexUnavailable);
    EXPECT_EQ(Warm(Units(u"")), Vantrel_InvalidArgument);
    EXPECT_EQ(SlotBytes(), slots);
    EXPECT_EQ(indexCache.evictionCursor, 5u);
}

// ---- Path matching -----------------------------------------------------------------------

TEST_F(Seam, AsciiCaseRuleIsThePlatformsOwn) {
#ifdef _WIN32
    EXPECT_TRUE(vantrel::platform::FoldsAsciiCase);
#else
    EXPECT_FALSE(vantrel::platform::FoldsAsciiCase);
#endif
    const PathString lower = Units(u"dir/abc-xyz.vtrx");
    const PathString upper = Units(u"DIR/ABC-XYZ.VTRX");
    AddIndex(lower, 1);
    AddIndex(upper, 2);
    ASSERT_EQ(Warm(lower), Vantrel_Ok);
    Vantrel_U32 count = 0;
    ASSERT_EQ(Warm(upper, &count), Vantrel_Ok);
    if (vantrel::platform::FoldsAsciiCase) {
        // A hit on the same slot, which keeps the path as it was first written.
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(Vantrel_CacheHits(), 1u);
        EXPECT_EQ(Vantrel_CacheMisses(), 1u);
        EXPECT_EQ(SlotOf(lower), 0);
        EXPECT_EQ(SlotOf(upper), -1);
        EXPECT_EQ(fake_files::OpenCount(upper), 0);
    } else {
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(Vantrel_CacheHits(), 0u);
        EXPECT_EQ(Vantrel_CacheMisses(), 2u);
        EXPECT_EQ(SlotOf(lower), 0);
        EXPECT_EQ(SlotOf(upper), 1);
    }
}

TEST_F(Seam, FoldingCoversExactlyAToZ) {
    // The units just outside A-Z and their +0x20 partners: '@' (0x40) vs '`' (0x60), '['
    // (0x5B) vs '{' (0x7B); and U+00C4 vs U+00E4. None of these pairs match anywhere.
    const std::vector<std::pair<PathString, PathString>> pairs = {
        {Units(u"@.vtrx"), Units(u"`.vtrx")},
        {Units(u"[.vtrx"), Units(u"{.vtrx")},
        {Units(u"\u00C4.vtrx"), Units(u"\u00E4.vtrx")},
        {Units(u"dir/a.vtrx"), Units(u"dir\\a.vtrx")},
        {Units(u"a.vtrx"), Units(u"./a.vtrx")},
        {Units(u"a.vtrx"), Units(u"a.vtrx ")},
    };
    for (const auto& [first, second] : pairs) {
        vantrel::ClearIndexCache();
        AddIndex(first, 1);
        AddIndex(second, 2);
        Vantrel_U32 count = 0;
        ASSERT_EQ(Warm(first), Vantrel_Ok);
        ASSERT_EQ(Warm(second, &count), Vantrel_Ok);
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(Vantrel_CacheHits(), 0u);
        EXPECT_EQ(SlotOf(first), 0);
        EXPECT_EQ(SlotOf(second), 1);
    }
    // A longer or shorter path never matches, folded or not.
    vantrel::ClearIndexCache();
    AddIndex(Units(u"ab"), 1);
    AddIndex(Units(u"a"), 2);
    AddIndex(Units(u"abc"), 3);
    ASSERT_EQ(Warm(Units(u"ab")), Vantrel_Ok);
    ASSERT_EQ(Warm(Units(u"a")), Vantrel_Ok);
    ASSERT_EQ(Warm(Units(u"abc")), Vantrel_Ok);
    EXPECT_EQ(Vantrel_CacheMisses(), 3u);
    // Every letter of A-Z folds where the platform folds.
    if (vantrel::platform::FoldsAsciiCase) {
        vantrel::ClearIndexCache();
        const PathString lower = Units(u"abcdefghijklmnopqrstuvwxyz");
        AddIndex(lower, 1);
        ASSERT_EQ(Warm(lower), Vantrel_Ok);
        ASSERT_EQ(Warm(Units(u"ABCDEFGHIJKLMNOPQRSTUVWXYZ")), Vantrel_Ok);
        EXPECT_EQ(Vantrel_CacheHits(), 1u);
    }
}

// ---- Counting and clearing -----------------------------------------------------------------

TEST_F(Seam, HitIsCountedBeforeTheCallerReadsTheIndex) {
    const PathString path = Units(u"a.vtrx");
    AddIndex(path, 4);
    ASSERT_EQ(Warm(path), Vantrel_Ok);
    std::uint64_t hitsDuringScan = 0;
    fake_files::SetHook(Op::GuardedRead, [&] { hitsDuringScan = Vantrel_CacheHits(); });
    Vantrel_U32 records[2], scores[2], count = 0;
    ASSERT_EQ(Vantrel_TopTags(path.c_str(), 1, 2, records, scores, &count), Vantrel_Ok);
    EXPECT_EQ(hitsDuringScan, 1u);
}

TEST_F(Seam, ClearOnAnEmptyCacheMakesNoCallAndZeroesEverything) {
    indexCache.evictionCursor = 5;
    indexCache.cacheHits = 3;
    indexCache.cacheMisses = 4;
    indexCache.recordsScanned = 5;
    fake_files::ClearLog();
    Vantrel_ClearCache();
    EXPECT_TRUE(fake_files::Log().empty());
    EXPECT_EQ(indexCache.evictionCursor, 0u);
    EXPECT_EQ(ReadCounters(), (Counters{0, 0, 0}));
    const std::vector<unsigned char> zero(sizeof indexCache.slots, 0);
    EXPECT_EQ(SlotBytes(), zero);
    Vantrel_ClearCache();
    EXPECT_EQ(SlotBytes(), zero);
    EXPECT_EQ(indexCache.evictionCursor, 0u);
}

TEST_F(Seam, ClearReleasesEverySlotInOrderAndTheRotationStartsAgain) {
    FillAllSlots();
    AddIndex(Numbered(8), 1);
    AddIndex(Numbered(9), 1);
    ASSERT_EQ(Warm(Numbered(8)), Vantrel_Ok);  // cursor 1
    MappedIndex before[8];
    std::memcpy(before, indexCache.slots, sizeof before);
    fake_files::ClearLog();
    Vantrel_ClearCache();
    const std::vector<Call> log = fake_files::Log();
    ASSERT_EQ(log.size(), 24u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(log[3 * i].op, Op::UnmapView);
        EXPECT_EQ(log[3 * i].handle, reinterpret_cast<std::uintptr_t>(before[i].view));
        EXPECT_EQ(log[3 * i + 1].op, Op::CloseMapping);
        EXPECT_EQ(log[3 * i + 1].handle, before[i].mappingHandle);
        EXPECT_EQ(log[3 * i + 2].op, Op::CloseFile);
        EXPECT_EQ(log[3 * i + 2].handle, before[i].fileHandle);
        EXPECT_TRUE(IsEmpty(indexCache.slots[i]));
    }
    ExpectNothingHeld();
    EXPECT_EQ(indexCache.evictionCursor, 0u);
    EXPECT_EQ(ReadCounters(), (Counters{0, 0, 0}));
    // From the cleared cache: slots 0 to 7 in order again, the ninth evicts slot 0.
    for (int i = 1; i < 10; ++i) ASSERT_EQ(Warm(Numbered(i)), Vantrel_Ok);
    EXPECT_EQ(SlotOf(Numbered(9)), 0);
    for (int i = 2; i < 9; ++i) EXPECT_EQ(SlotOf(Numbered(i)), i - 1);
    EXPECT_EQ(Vantrel_CacheMisses(), 9u);
}

TEST_F(Seam, WarmArgumentFailuresTouchNothing) {
    const PathString path = Units(u"a.vtrx");
    AddIndex(path, 1);
    ASSERT_EQ(Warm(path), Vantrel_Ok);
    const Counters counters = ReadCounters();
    fake_files::ClearLog();
    Vantrel_U32 count = 77;
    EXPECT_EQ(Vantrel_Warm(nullptr, &count), Vantrel_InvalidArgument);
    EXPECT_EQ(count, 77u);
    EXPECT_EQ(Vantrel_Warm(path.c_str(), nullptr), Vantrel_InvalidArgument);
    EXPECT_EQ(Vantrel_Warm(nullptr, nullptr), Vantrel_InvalidArgument);
    EXPECT_TRUE(fake_files::Log().empty());
    EXPECT_EQ(ReadCounters(), counters);
}

// ---- Threads -------------------------------------------------------------------------------

TEST_F(Seam, TwoThreadsMissingOnePathLoadItOnce) {
    const PathString path = Units(u"shared.vtrx");
    AddIndex(path, 5);
    // Keep the first loader inside the open for a moment, so that the second thread
    // arrives while the load is in progress (the outcome is the same if it comes later).
    fake_files::SetHook(Op::Open,
                        [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
    for (int round = 0; round < 50; ++round) {
        Vantrel_ClearCache();
        const int opensBefore = fake_files::OpenCount(path);
        const TwoWarms warms = WarmFromTwoThreads(path);
        for (int t = 0; t < 2; ++t) {
            EXPECT_EQ(warms.status[t], Vantrel_Ok);
            EXPECT_EQ(warms.count[t], 5u);
        }
        EXPECT_EQ(Vantrel_CacheMisses(), 1u);
        EXPECT_EQ(Vantrel_CacheHits(), 1u);
        EXPECT_EQ(fake_files::OpenCount(path), opensBefore + 1);
        EXPECT_EQ(SlotOf(path), 0);
        EXPECT_EQ(fake_files::LiveFiles(), 1);
    }
}

TEST_F(Seam, ClearWaitsForAQueryInProgress) {
    const PathString path = Units(u"a.vtrx");
    AddIndex(path, 6);
    ASSERT_EQ(Warm(path), Vantrel_Ok);
    const std::uintptr_t view = reinterpret_cast<std::uintptr_t>(indexCache.slots[0].view);
    fake_files::ClearLog();

    // The query stops inside its read of the view, holding the lock shared, until let go.
    HoldAt scan(Op::GuardedRead);
    Vantrel_U32 records[6], scores[6], count = 0;
    Vantrel_Status queryStatus = Vantrel_InvalidArgument;
    std::thread query(
        [&] { queryStatus = Vantrel_TopTags(path.c_str(), 1, 6, records, scores, &count); });
    scan.WaitUntilHeld();

    // A warm that arrives while the clear holds the lock waits for it, then finds the
    // cache empty and loads the file as a miss.
    Vantrel_Status lateStatus = Vantrel_InvalidArgument;
    Vantrel_U32 lateCount = 0;
    std::thread late;
    fake_files::SetHook(Op::UnmapView, [&] {
        fake_files::SetHook(Op::UnmapView, nullptr);
        late = std::thread([&] { lateStatus = Vantrel_Warm(path.c_str(), &lateCount); });
    });

    // The clear cannot finish while the query holds the lock.
    BackgroundClear clear;
    EXPECT_FALSE(clear.ClearedAfterAWhile());
    EXPECT_EQ(fake_files::LiveViews(), 1);
    scan.Release();
    query.join();
    clear.Join();
    ASSERT_TRUE(late.joinable());
    late.join();

    // The query read the whole file before the view went away, and the clear erased
    // what it counted.
    ASSERT_EQ(queryStatus, Vantrel_Ok);
    ASSERT_EQ(count, 6u);
    for (Vantrel_U32 k = 0; k < count; ++k) EXPECT_EQ(records[k], k);
    const std::vector<Call> log = fake_files::Log();
    std::size_t readAt = log.size(), unmapAt = log.size(), openAt = log.size();
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].op == Op::GuardedRead && readAt == log.size()) readAt = i;
        if (log[i].op == Op::UnmapView && log[i].handle == view) unmapAt = i;
        if (log[i].op == Op::Open && unmapAt != log.size()) openAt = i;
    }
    EXPECT_LT(readAt, unmapAt);
    EXPECT_LT(unmapAt, openAt);
    EXPECT_EQ(lateStatus, Vantrel_Ok);
    EXPECT_EQ(lateCount, 6u);
    EXPECT_EQ(Vantrel_CacheMisses(), 1u);
    EXPECT_EQ(Vantrel_CacheHits(), 0u);
    EXPECT_EQ(Vantrel_RecordsScanned(), 0u);
}

TEST_F(Seam, ClearWaitsForAWarmThatIsLoading) {
    const PathString path = Units(u"a.vtrx");
    AddIndex(path, 3);
    HoldAt load(Op::Open);
    Vantrel_Status warmStatus = Vantrel_InvalidArgument;
    Vantrel_U32 count = 0;
    std::thread warm([&] { warmStatus = Vantrel_Warm(path.c_str(), &count); });
    load.WaitUntilHeld();

    BackgroundClear clear;
    EXPECT_FALSE(clear.ClearedAfterAWhile());
    load.Release();
    warm.join();
    clear.Join();
    // The clear ran after the load had filled its slot, so it released it: nothing is
    // left mapped. The warm got its index, or lost it to the clear in the moment between
    // its exclusive and its shared hold.
    EXPECT_EQ(fake_files::LiveViews(), 0);
    EXPECT_EQ(fake_files::LiveFiles(), 0);
    if (warmStatus == Vantrel_Ok) {
        EXPECT_EQ(count, 3u);
    } else {
        EXPECT_EQ(warmStatus, Vantrel_IndexUnavailable);
        EXPECT_EQ(count, 0u);
    }
    EXPECT_TRUE(SlotOf(path) == -1);
    EXPECT_EQ(ReadCounters(), (Counters{0, 0, 0}));
}
