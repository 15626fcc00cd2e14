// The tool as a host of its own files, unit by unit: the atomic write through fake system
// calls (the order of sync, close and rename; each call failing), its temporary names, and
// the reading of a file that is cut short after it was opened.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "index_files.h"
#include "index_reader.h"
#include "platform/atomic_file.h"
#include "tag_counts.h"
#include "tool_support.h"

using namespace vantrel_tool;
using vantrel_test::TempDir;

namespace {

// Records every call as a word; fails the calls named in `failing`, and answers "exists"
// to the first `taken` names it is asked to create.
class FakeOps final : public FileOps {
  public:
    std::vector<std::string> calls;
    std::map<std::string, bool> failing;
    int taken = 0;
    std::uint64_t nextRandom = 0xab;

    sys::CreateResult CreateNew(const std::string& path, sys::Handle* file,
                                std::string* error) override {
        calls.push_back("create " + path);
        if (taken > 0) {
            --taken;
            return sys::CreateResult::Exists;
        }
        if (Fails("create", error)) return sys::CreateResult::Failed;
        *file = 7;
        return sys::CreateResult::Created;
    }
    bool Sync(sys::Handle file, std::string* error) override {
        calls.push_back("sync " + std::to_string(file));
        return !Fails("sync", error);
    }
    bool Close(sys::Handle file, std::string* error) override {
        calls.push_back("close " + std::to_string(file));
        return !Fails("close", error);
    }
    sys::PlaceResult Place(const std::string& from, const std::string& to, bool replace,
                           std::string* error) override {
        calls.push_back("place " + from + " " + to + (replace ? " replace" : ""));
        if (failing.count("exists")) return sys::PlaceResult::Exists;
        return Fails("place", error) ? sys::PlaceResult::Failed : sys::PlaceResult::Placed;
    }
    bool Remove(const std::string& path) override {
        calls.push_back("remove " + path);
        return true;
    }
    bool SyncFolderOf(const std::string& path, std::string*) override {
        calls.push_back("sync-folder " + path);
        return true;
    }
    void RemoveOnInterrupt(const std::string& path, bool remove) override {
        calls.push_back((remove ? "guard " : "unguard ") + path);
    }
    std::uint32_t ProcessId() override { return 4242; }
    std::uint64_t Random() override { return nextRandom++; }

  private:
    bool Fails(const std::string& call, std::string* error) {
        if (!failing.count(call)) return false;
        *error = call + " failed";
        return true;
    }
};

const std::string Temp = "d/.vantrel-tmp-4242-00000000000000ab";

}  // namespace

TEST(AtomicFile, SyncsAndClosesBeforeTheRenameAndForgetsThePlacedFile) {
    FakeOps ops;
    {
        AtomicFile file(ops);
        std::string error;
        ASSERT_TRUE(file.Create("d/out.vtrx", &error)) << error;
        EXPECT_EQ(file.handle(), 7);
        EXPECT_EQ(file.tempPath(), Temp);
        ASSERT_EQ(file.Place(false, &error), sys::PlaceResult::Placed) << error;
    }
    EXPECT_EQ(ops.calls,
              (std::vector<std::string>{"create " + Temp, "guard " + Temp, "sync 7", "close 7",
                                        "place " + Temp + " d/out.vtrx", "unguard " + Temp}));
}

// Whatever fails, the temporary file is closed once and removed, and nothing is renamed
// after a failed sync or close.
TEST(AtomicFile, AFailedStepLeavesNoTemporaryFileAndRenamesNothingUnsynced) {
    struct Case {
        const char* failing;
        sys::PlaceResult result;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"sync",
         sys::PlaceResult::Failed,
         {"sync 7", "close 7", "remove " + Temp, "unguard " + Temp}},
        {"close",
         sys::PlaceResult::Failed,
         {"sync 7", "close 7", "remove " + Temp, "unguard " + Temp}},
        {"place",
         sys::PlaceResult::Failed,
         {"sync 7", "close 7", "place " + Temp + " d/out.vtrx replace", "remove " + Temp,
          "unguard " + Temp}},
        {"exists",
         sys::PlaceResult::Exists,
         {"sync 7", "close 7", "place " + Temp + " d/out.vtrx replace", "remove " + Temp,
          "unguard " + Temp}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        FakeOps ops;
        ops.failing[c.failing] = true;
        std::string error;
        {
            AtomicFile file(ops);
            ASSERT_TRUE(file.Create("d/out.vtrx", &error));
            EXPECT_EQ(file.Place(true, &error), c.result);
        }
        if (c.result == sys::PlaceResult::Failed) {
            EXPECT_EQ(error, std::string(c.failing) + " failed");
        }
        std::vector<std::string> calls(ops.calls.begin() + 2, ops.calls.end());
        EXPECT_EQ(calls, c.calls);
    }
}

TEST(AtomicFile, ATakenNameIsDrawnAgainAndAFailedCreateLeavesNothing) {
    FakeOps ops;
    ops.taken = 2;
    AtomicFile file(ops);
    std::string error;
    ASSERT_TRUE(file.Create("out.vtrx", &error)) << error;
    EXPECT_EQ(file.tempPath(), ".vantrel-tmp-4242-00000000000000ad");
    EXPECT_EQ(ops.calls.size(), 4u);  // three names tried, then the guard

    FakeOps full;
    full.taken = 1000;
    AtomicFile never(full);
    EXPECT_FALSE(never.Create("out.vtrx", &error));
    EXPECT_EQ(error, "no free temporary name");
    EXPECT_EQ(never.handle(), 0);

    FakeOps failing;
    failing.failing["create"] = true;
    {
        AtomicFile denied(failing);
        EXPECT_FALSE(denied.Create("out.vtrx", &error));
        EXPECT_EQ(error, "create failed");
    }
    EXPECT_EQ(failing.calls.size(), 1u);  // no guard, no close, no remove
}

// A fixed length whatever the final name's, in the final name's folder.
TEST(AtomicFile, TemporaryNamesAreRecognisableAndAsLongWhateverTheName) {
    const std::string longName(255, 'n');
    const struct {
        std::string finalPath;
        std::uint32_t pid;
        std::uint64_t random;
        std::string temp;
    } cases[] = {
        {"a.vtrx", 1, 0, ".vantrel-tmp-1-0000000000000000"},
        {"/data/x/" + longName, 4294967295u, ~0ull,
         "/data/x/.vantrel-tmp-4294967295-ffffffffffffffff"},
        {"rel/" + longName, 77, 0x0123456789abcdefull, "rel/.vantrel-tmp-77-0123456789abcdef"},
        {"/top", 5, 1, "/.vantrel-tmp-5-0000000000000001"},
#if defined(_WIN32)
        {"C:\\data\\x.vtrx", 5, 1, "C:\\data\\.vantrel-tmp-5-0000000000000001"},
        {"C:x.vtrx", 5, 1, "C:.vantrel-tmp-5-0000000000000001"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.finalPath.substr(0, 40));
        EXPECT_EQ(TemporaryNameFor(c.finalPath, c.pid, c.random), c.temp);
    }
}

// Cut short after it was opened and its header checked: the pass that follows and a record
// read beyond the new end both report the change, and a pass over the whole file after it
// was cut and written again (the same size, other bytes) is still complete.
TEST(IndexFileCutShort, IsReportedAsAChangeAndNeverAsASignal) {
    TempDir dir;
    const std::vector<std::uint64_t> masks(200000, 0x5);
    const auto path = dir.Index("x.vtrx", masks);
    const auto size = std::filesystem::file_size(path);
    for (const std::uint64_t cutTo : {std::uint64_t{0}, std::uint64_t{32}, size / 2, size - 24}) {
        SCOPED_TRACE(cutTo);
        IndexFile file;
        Problem problem;
        ASSERT_TRUE(file.Open(vantrel_tool_test::Utf8(path), &problem)) << problem.message;
        std::filesystem::resize_file(path, cutTo);
        TagCounts counts;
        EXPECT_FALSE(file.ForEachBlock(
            [&](const unsigned char* r, std::uint64_t n) { CountTags(r, n, &counts); }, &problem));
        EXPECT_EQ(problem.kind, ErrorKind::FileChanged);
        EXPECT_NE(problem.message.find("changed while it was read"), std::string::npos)
            << problem.message;
        unsigned char record[RecordSize];
        problem = {};
        EXPECT_FALSE(file.ReadRecords(masks.size() - 1, 1, record, &problem));
        EXPECT_EQ(problem.kind, ErrorKind::FileChanged);
        dir.Index("x.vtrx", masks);
    }

    IndexFile file;
    Problem problem;
    ASSERT_TRUE(file.Open(vantrel_tool_test::Utf8(path), &problem));
    TagCounts counts;
    ASSERT_TRUE(file.ForEachBlock(
        [&](const unsigned char* r, std::uint64_t n) { CountTags(r, n, &counts); }, &problem))
        << problem.message;
    EXPECT_EQ(counts.records, masks.size());
    EXPECT_EQ(counts.perTag[0], masks.size());
    EXPECT_EQ(counts.perTag[2], masks.size());
}
