// kiv-test: both precisions
#include <gtest/gtest.h>

#include "kiv/kiv.h"
#include "kivtest.h"

TEST(Core, DistOfEqualPointsIsZero) {
    KIVcoord a[2] = {1, 2};
    EXPECT_EQ(kivDist(2, a, a), 0);
}
