// tl_test's ENV reaches every discovered test whole, not only its first pair.
#include <cstdlib>

#include <gtest/gtest.h>

TEST(TestEnvironment, EveryPairIsSet) {
  const char* first = std::getenv("TL_ENV_CHECK_FIRST");
  const char* second = std::getenv("TL_ENV_CHECK_SECOND");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(first, "one");
  EXPECT_STREQ(second, "two=2");
}
