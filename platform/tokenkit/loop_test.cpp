// The parts of SecTokendMain's loop: the reader watch (on the fake PC/SC).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "reader_watch.h"
#include "tl/fakepcsc.h"

namespace Tokend {
namespace {

namespace fake = tl::fakepcsc;
using Bytes = std::vector<uint8_t>;

// --- reader watch ------------------------------------------------------------

TEST(WatchReports, Table) {
  const uint32_t present = SCARD_STATE_PRESENT, empty = SCARD_STATE_EMPTY;
  const uint32_t inUse = SCARD_STATE_PRESENT | SCARD_STATE_INUSE;
  struct Case {
    const char* name;
    char last;
    uint32_t previous, now;
    std::string reports;
  };
  const Case cases[] = {
      {"first answer, empty", 0, 0, empty | 1u << 16, "E"},
      {"first answer, a card", 0, 0, present | 1u << 16, "P"},
      {"inserted", 'E', empty | 2u << 16, present | 3u << 16, "P"},
      {"removed", 'P', present | 3u << 16, empty | 4u << 16, "E"},
      {"taken into use", 'P', present | 3u << 16, inUse | 3u << 16, ""},
      {"swapped between two answers", 'P', present | 3u << 16, present | 5u << 16, "EP"},
      {"swapped while in use", 'P', inUse | 3u << 16, inUse | 5u << 16, "EP"},
      {"unavailable", 'P', present | 3u << 16, SCARD_STATE_UNAVAILABLE | 3u << 16, "E"},
      {"still empty", 'E', empty | 2u << 16, empty | 2u << 16, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(WatchReports(c.last, c.previous, c.now), c.reports) << c.name;
}

class ReaderWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(pipe_, O_CLOEXEC), 0);
    fake::AddReader("R");
  }
  void TearDown() override {
    close(pipe_[0]);
    close(pipe_[1]);
  }
  // The next report of the watch, 0 when none came within 5 s.
  char Next() {
    pollfd p{pipe_[0], POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, 5000) != 1 || read(pipe_[0], &c, 1) != 1) return 0;
    return c;
  }
  fake::Scope scope_;
  int pipe_[2] = {-1, -1};
};

TEST_F(ReaderWatchTest, Start_ReportsTheCardComingAndGoing) {
  ReaderWatch watch;
  ASSERT_TRUE(watch.Start("R", pipe_[1]));
  EXPECT_EQ(Next(), kCardGone);
  fake::InsertCard("R", Bytes{0x3B, 0x00}, [](const Bytes&) { return Bytes{0x90, 0x00}; });
  EXPECT_EQ(Next(), kCardPresent);
  fake::RemoveCard("R");
  EXPECT_EQ(Next(), kCardGone);
  watch.Stop();
  EXPECT_EQ(fake::OpenContexts(), 0);
}

// A cancel that comes before the wait begins is lost, as in pcsc-lite; the
// watch must end all the same.
TEST_F(ReaderWatchTest, Stop_EndsTheWatchWhenTheCancelIsLost) {
  ReaderWatch watch;
  ASSERT_TRUE(watch.Start("R", pipe_[1]));
  EXPECT_EQ(Next(), kCardGone);
  ASSERT_TRUE(fake::WaitForBlockedWaits(1));
  fake::Inject(fake::Fn::Cancel, SCARD_S_SUCCESS);
  auto stopped = std::async(std::launch::async, [&] { watch.Stop(); });
  const bool ended = stopped.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  if (!ended) fake::InsertCard("R", Bytes{0x3B, 0x00}, [](const Bytes&) { return Bytes{0x90, 0x00}; });
  stopped.get();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace Tokend
