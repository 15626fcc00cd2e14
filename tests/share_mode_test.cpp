// What keeping writers out of a loaded file means on both builds: held from the load to
// the clear or the eviction, never held after a failed load, and a file a writer holds is
// not loaded. The platforms' own ways of holding are in share_mode_posix.cpp and
// share_mode_win32.cpp, beside the tests only one platform has.
#include "share_mode.h"

#include <gtest/gtest.h>

#include <vector>

#include "index_files.h"
#include "names.h"

using namespace vantrel_test;
using namespace vantrel_test::share_mode;

namespace {

class ShareMode : public ::testing::Test {
  protected:
    void SetUp() override { Vantrel_ClearCache(); }
};

}  // namespace

TEST_F(ShareMode, LoadedFileIsHeldFromWritersUntilCleared) {
    TempDir dir;
    const std::filesystem::path file = dir.Index("loaded.vtrx", {1, 2, 3});
    ASSERT_TRUE(WriterCanTake(file));
    ASSERT_EQ(Warm(file), Vantrel_Ok);
    EXPECT_FALSE(WriterCanTake(file));
    EXPECT_TRUE(ReaderCanShare(file));
    Vantrel_U32 count = 0;
    ASSERT_EQ(Warm(file, &count), Vantrel_Ok);  // still the loaded index
    EXPECT_EQ(count, 3u);
    Vantrel_ClearCache();
    EXPECT_TRUE(WriterCanTake(file));
    EXPECT_TRUE(LibraryHoldsNothingOn(file));
}

TEST_F(ShareMode, FileAWriterHoldsCannotBeLoaded) {
    TempDir dir;
    const std::filesystem::path file = dir.Index("held.vtrx", {1, 2});
    Writer writer(file);
    Vantrel_U32 count = 77;
    EXPECT_EQ(Warm(file, &count), Vantrel_IndexUnavailable);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(Vantrel_CacheMisses(), 0u);
    EXPECT_TRUE(LibraryHoldsNothingOn(file, &writer));  // the failed load let go of its own
    writer.Release();
    ASSERT_EQ(Warm(file, &count), Vantrel_Ok);
    EXPECT_EQ(count, 2u);
}

TEST_F(ShareMode, FailedLoadHoldsNothing) {
    TempDir dir;
    const std::filesystem::path bad =
        dir.File("bad.vtrx", HeaderBytes(format::Magic, 2, 1, format::RecordSize));
    const std::filesystem::path shortFile =
        dir.File("short.vtrx", std::vector<unsigned char>(31, 0));
    for (const std::filesystem::path& file : {bad, shortFile}) {
        SCOPED_TRACE(file.filename().string());
        EXPECT_EQ(Warm(file), Vantrel_IndexUnavailable);
        EXPECT_TRUE(WriterCanTake(file));
        EXPECT_TRUE(LibraryHoldsNothingOn(file));
    }
}

TEST_F(ShareMode, EvictedFileIsReleased) {
    TempDir dir;
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < 9; ++i) files.push_back(dir.Index(NumberedName("e", i, ".vtrx"), {1}));
    for (int i = 0; i < 8; ++i) ASSERT_EQ(Warm(files[i]), Vantrel_Ok);
    EXPECT_FALSE(WriterCanTake(files[0]));
    ASSERT_EQ(Warm(files[8]), Vantrel_Ok);  // evicts the first
    EXPECT_TRUE(WriterCanTake(files[0]));
    EXPECT_TRUE(LibraryHoldsNothingOn(files[0]));
    EXPECT_FALSE(WriterCanTake(files[1]));
    EXPECT_FALSE(WriterCanTake(files[8]));
}
