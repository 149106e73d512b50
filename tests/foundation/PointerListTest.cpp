#include <gtest/gtest.h>
#include "foundation/PointerList.h"
TEST(PointerList, Empty) { qv2::PointerList<int> l; EXPECT_TRUE(l.empty()); }
