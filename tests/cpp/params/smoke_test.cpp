// link: ostrel_params
#include <gtest/gtest.h>
TEST(Smoke, Builds) { SUCCEED(); }
