// Between its load and its shared hold, a call holds nothing, and other threads may evict
// or reload the index it has just loaded. The hooked lock lets the test act in that gap.
#include <gtest/gtest.h>

#include "cache/index_cache.h"
#include "fake_files.h"
#include "hooked_lock.h"
#include "paths.h"

using namespace vantrel_test;

namespace {

PathString Numbered(int i) {
    const std::string digits = std::to_string(i);
    return Units(u"gap/P") + PathString(digits.begin(), digits.end()) + Units(u".vtrx");
}

// P<i> holds i + 1 records, so a count tells which file a call got.
void AddIndices(int count) {
    for (int i = 0; i < count; ++i) {
        fake_files::AddFile(Numbered(i), IndexBytes(std::vector<std::uint64_t>(i + 1, 1)));
    }
}

Vantrel_Status Warm(int i, Vantrel_U32* count) {
    return Vantrel_Warm(Numbered(i).c_str(), count);
}

class CacheGap : public ::testing::Test {
  protected:
    void SetUp() override {
        vantrel::ClearIndexCache();
        fake_files::Reset();
        AddIndices(17);
        Vantrel_U32 count = 0;
        for (int i = 0; i < 8; ++i) ASSERT_EQ(Warm(i, &count), Vantrel_Ok);  // slots 0-7
    }
    void TearDown() override {
        vantrel::ClearIndexCache();
        EXPECT_EQ(fake_files::LiveFiles(), 0);
        fake_files::Reset();
    }
};

// Loads P9 to P16 in the gap, which evicts slots 1 to 7 and then slot 0, where P8 went.
void EvictEverything() {
    Vantrel_U32 count = 0;
    for (int i = 9; i <= 16; ++i) ASSERT_EQ(Warm(i, &count), Vantrel_Ok);
}

}  // namespace

TEST_F(CacheGap, IndexEvictedBeforeTheSharedHoldIsUnavailableAndTheMissStaysCounted) {
    // The miss of P8 takes a shared hold twice: the first lookup, then after its load.
    hooked_lock::OnNthSharedAcquire(2, EvictEverything);
    Vantrel_U32 count = 99;
    EXPECT_EQ(Warm(8, &count), Vantrel_IndexUnavailable);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(Vantrel_CacheMisses(), 8u + 1u + 8u);
    EXPECT_EQ(Vantrel_CacheHits(), 0u);

    // The call left nothing held: the next one loads P8 again as usual.
    EXPECT_EQ(Warm(8, &count), Vantrel_Ok);
    EXPECT_EQ(count, 9u);
}

TEST_F(CacheGap, IndexReloadedElsewhereInTheGapIsFoundInItsNewSlot) {
    hooked_lock::OnNthSharedAcquire(2, [] {
        EvictEverything();
        Vantrel_U32 count = 0;
        ASSERT_EQ(Warm(8, &count), Vantrel_Ok);  // back, in slot 1 now
    });
    Vantrel_U32 count = 0;
    EXPECT_EQ(Warm(8, &count), Vantrel_Ok);
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(Vantrel_CacheMisses(), 8u + 1u + 8u + 1u);
}

TEST_F(CacheGap, QueryOnAnIndexEvictedInTheGapWritesOnlyTheZeroCount) {
    hooked_lock::OnNthSharedAcquire(2, EvictEverything);
    std::uint32_t records[4] = {7, 7, 7, 7};
    std::uint32_t scores[4] = {7, 7, 7, 7};
    std::uint32_t count = 99;
    EXPECT_EQ(Vantrel_TopTags(Numbered(8).c_str(), 1, 4, records, scores, &count),
              Vantrel_IndexUnavailable);
    EXPECT_EQ(count, 0u);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(records[k] + scores[k], 14u);
    EXPECT_EQ(Vantrel_RecordsScanned(), 0u);
}
