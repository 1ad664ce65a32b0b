#include <gtest/gtest.h>
#include "module/exports.h"
#include "framework/std_cls_factory.h"
TEST(Smoke, Builds) { EXPECT_EQ(S_OK, DllCanUnloadNow()); }
