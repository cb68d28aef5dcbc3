// The version macros, generated from the project's version, and the run-time
// KIVversion agree. kiv-test: both precisions
#include <gtest/gtest.h>

#include <string>

#include "kiv/kiv.h"

TEST(Version, RuntimeStringIsTheMacrosInOrder) {
    EXPECT_STREQ(KIVversion, KIV_VERSION_STRING);
    EXPECT_EQ(std::string(KIVversion), std::to_string(KIV_VERSION_MAJOR) + "." +
                                           std::to_string(KIV_VERSION_MINOR) + "." +
                                           std::to_string(KIV_VERSION_PATCH));
}
