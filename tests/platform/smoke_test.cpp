/*
 * Calls one platform function, which proves that the platform layer links.
 */
#include <gtest/gtest.h>

#include "platform.h"

TEST(Build, Links) { EXPECT_GE(plat_time(), 0); }
