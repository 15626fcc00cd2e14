/*
 * Warms one index twice: the first call must load it, the second find it cached.
 */
#include <gtest/gtest.h>

#include "index_files.h"

using namespace vantrel_test;

TEST(Warm, ReportsRecordCountAndCountsMissThenHit) {
    TempDir dir;
    // Zeroes the counters too, which the exact values below rely on.
    Vantrel_ClearCache();
    const PathString path = ToPathString(dir.Index("a.vtrx", {1, 2, 3}));
    // Not 3, so a count left unwritten shows.
    Vantrel_U32 count = 99;
    ASSERT_EQ(Vantrel_Warm(path.c_str(), &count), Vantrel_Ok);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(Vantrel_CacheMisses(), 1u);
    EXPECT_EQ(Vantrel_CacheHits(), 0u);
    ASSERT_EQ(Vantrel_Warm(path.c_str(), &count), Vantrel_Ok);
    EXPECT_EQ(Vantrel_CacheHits(), 1u);
}
