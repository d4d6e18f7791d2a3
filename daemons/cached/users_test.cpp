#include "users.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tl/test_support.h"

namespace tl::cached {
namespace {

// Anything but the digits of a uid below 4294967295 (one newline after
// them allowed) is no login.
TEST(LoginUid, ParseLoginUid_AnythingButAUidIsNoLogin) {
  struct Case {
    std::string text;
    uid_t login;
  } cases[] = {
      {"1000", 1000},
      {"0", 0},
      {"4294967294\n", 4294967294u},
      {"4294967295", kNoLogin},  // the kernel's "not set"
      {"4294967296", kNoLogin},
      {"99999999999", kNoLogin},
      {"", kNoLogin},
      {"\n", kNoLogin},
      {"-1", kNoLogin},
      {"+1000", kNoLogin},
      {" 1000", kNoLogin},
      {"1000 ", kNoLogin},
      {"10a0", kNoLogin},
      {"1000\n\n", kNoLogin},
      {std::string("10\0", 3), kNoLogin},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLoginUid(c.text), c.login) << "\"" << c.text << "\"";
}

// A process's login uid as it set it; none for a process that is not there.
TEST(LoginUid, LoginUid_AsTheProcessSetIt) {
  const int status = tl::testing::RunInChild([] {
    const int fd = open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, "60777", 5) != 5) return 77;  // not writable here
    close(fd);
    return LoginUid(getpid()) == 60777 ? 0 : 1;
  });
  if (status == 77) GTEST_SKIP() << "/proc/self/loginuid cannot be set here";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(LoginUid(0), kNoLogin);
  EXPECT_EQ(LoginUid(-5), kNoLogin);
}

}  // namespace
}  // namespace tl::cached
