//
// Test main shared by every test program: each test runs in its own process (ctest), and death
// tests re-run the binary so that the simulated system's threads never cross a fork.
//
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
