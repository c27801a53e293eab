#include <gtest/gtest.h>
TEST(Commands, Placeholder) {}
