// The outcome of naming something that is not an index file: both exports that load refuse
// it with IndexUnavailable, leave their count output 0, and load nothing.
#pragma once

#include <gtest/gtest.h>

#include "index_files.h"

namespace vantrel_test {

inline void ExpectRefused(const PathString& path) {
    Vantrel_U32 count = 77;
    EXPECT_EQ(Vantrel_Warm(path.c_str(), &count), Vantrel_IndexUnavailable);
    EXPECT_EQ(count, 0u);
    Vantrel_U32 records[2], scores[2];
    count = 77;
    EXPECT_EQ(Vantrel_TopTags(path.c_str(), 1, 2, records, scores, &count),
              Vantrel_IndexUnavailable);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(Vantrel_CacheMisses(), 0u);
}

}  // namespace vantrel_test
