/*
 * Runs the cache facade against a daemon process started for the test, inside a temporary root.
 * The facade keeps one connection for the whole test process, so a test that connects has to close
 * it with CacheEnd before the next one starts a daemon of its own. A lookup opens the connection
 * if needed and yields the handle that the data calls then use. The status mapping is checked on
 * its own, without a daemon.
 */
#include "tlcache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "cached_harness.h"
#include "tl/paths.h"
#include "tl/test_support.h"
#include "uxcache.h"

namespace {

using tl::cached::testing::DaemonProcess;

const uint8_t* U8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

TEST(CacheMapStatus, EveryClientStatus) {
  // Indexed by the client status number; 10 lies just past the last status that has a mapping.
  const int expected[] = {CACHE_OK,           CACHE_CLIENT_ERROR, CACHE_CLIENT_ERROR, CACHE_CLIENT_ERROR,
                          CACHE_CLIENT_ERROR, CACHE_CLIENT_ERROR, CACHE_BAD_HANDLE,   CACHE_CLIENT_ERROR,
                          CACHE_NOT_FOUND,    CACHE_BUFFER_TOO_SMALL, CACHE_UNKNOWN_ERROR};
  for (int status = 0; status <= 10; ++status)
    EXPECT_EQ(CacheMapStatus(status), expected[status]) << UXCacheStatusName(status);
  EXPECT_EQ(CacheMapStatus(-1), CACHE_UNKNOWN_ERROR);
}

TEST(CacheLookupDataID, WithoutDaemonStaysClosedAndRetries) {
  tl::testing::TempRoot root;
  uint32_t handle = 0;
  // Valid kinds are 0 to 2. These four calls fail on their arguments, before any attempt to
  // connect.
  EXPECT_EQ(CacheLookupDataID(U8("CARD"), 4, 3, &handle), CACHE_CLIENT_ERROR);
  EXPECT_EQ(CacheLookupDataID(U8("CARD"), 4, -1, &handle), CACHE_CLIENT_ERROR);
  EXPECT_EQ(CacheLookupDataID(nullptr, 4, 0, &handle), CACHE_CLIENT_ERROR);
  EXPECT_EQ(CacheLookupDataID(U8("CARD"), 4, 0, nullptr), CACHE_CLIENT_ERROR);
  // The arguments are valid here: the connect fails, the socket stays -1, and the client call made
  // with it ends as a client error.
  EXPECT_EQ(CacheLookupDataID(U8("CARD"), 4, 0, &handle), CACHE_CLIENT_ERROR);
  // Functions other than the lookup never connect.
  EXPECT_EQ(CacheIsDataPresent(1, 0, &handle), CACHE_CLIENT_ERROR);
  EXPECT_EQ(CacheEnd(), CACHE_CLIENT_ERROR);

  DaemonProcess daemon;
  ASSERT_TRUE(daemon.ready());
  // The failed attempt left the socket at -1, so this lookup tries to connect again and now
  // succeeds.
  EXPECT_EQ(CacheLookupDataID(U8("CARD"), 4, 0, &handle), CACHE_OK);
  EXPECT_EQ(handle, UXC_HANDLE(UXC_TYPE_CARD, 0));
  EXPECT_EQ(CacheEnd(), CACHE_OK);
}

// A process whose user folder is the fallback run/user/<uid>, not made yet,
// gets it from the daemon at its first connection.
TEST(CacheInit, FallbackUserFolderMadeByTheDaemon) {
  // RunAsUser has to switch to another uid, which takes root.
  if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  tl::testing::TempRoot root;
  ASSERT_EQ(mkdir(root.Path("run/user").c_str(), 0755), 0);
  // The umask can strip bits from the mode given to mkdir, so it is set again explicitly.
  ASSERT_EQ(chmod(root.Path("run/user").c_str(), 0755), 0);
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.ready());
  const uid_t uid = tl::testing::kUserUid;
  // Each return value from 1 to 4 names the step that failed. The folder must be reported as not
  // made before CacheInit and as usable after it.
  EXPECT_EQ(tl::testing::RunAsUser(uid, [] {
              unsetenv("TOLVANE_USER_DIR");
              unsetenv("XDG_RUNTIME_DIR");
              if (tl::paths::PrepareUserDir().status != tl::paths::UserDirStatus::kNotMade) return 1;
              if (CacheInit() != CACHE_OK) return 2;
              if (!tl::paths::PrepareUserDir().ok()) return 3;
              return CacheEnd() == CACHE_OK ? 0 : 4;
            }),
            0);
  struct stat info;
  // lstat does not follow a symbolic link, so the owner checked is that of the entry itself. It
  // must be the user, although the daemon made the folder.
  ASSERT_EQ(lstat(tl::paths::SharedUserDir(uid).c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, uid);
}

class CacheFacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<DaemonProcess>();
    ASSERT_TRUE(daemon_->ready());
    ASSERT_EQ(CacheLookupDataID(U8("CARD-A"), 6, CACHE_KIND_CARD_DATA, &card_), CACHE_OK);
  }
  void TearDown() override {
    // The connection outlives the fixture. Left open, it would make the next CacheInit return
    // early with a socket to a daemon that is gone.
    CacheEnd();
    daemon_.reset();
  }
  // Declared before daemon_, so the root exists before the daemon starts and is removed after it
  // has stopped.
  tl::testing::TempRoot root_;
  std::unique_ptr<DaemonProcess> daemon_;
  uint32_t card_ = 0;
};

// The same card identifier gives slot 0 for each kind; the type part of the handle is what
// changes.
TEST_F(CacheFacadeTest, Lookup_KindsSelectItemTypes) {
  struct Case {
    int kind;
    uint32_t type;
  } cases[] = {{CACHE_KIND_CARD_DATA, UXC_TYPE_CARD}, {CACHE_KIND_LOGIN_DATA, UXC_TYPE_LOGIN},
               {CACHE_KIND_CHANGE, UXC_TYPE_CHANGE}};
  for (const auto& c : cases) {
    uint32_t handle = 0;
    ASSERT_EQ(CacheLookupDataID(U8("CARD-A"), 6, c.kind, &handle), CACHE_OK);
    EXPECT_EQ(handle, UXC_HANDLE(c.type, 0)) << c.kind;
  }
}

TEST_F(CacheFacadeTest, Data_SetGetPresentAndDrop) {
  uint8_t buf[16];
  uint32_t length = sizeof buf;
  // The facade ignores the second argument, so values stored with 99 are found again with 0.
  EXPECT_EQ(CacheIsDataPresent(5, 99, &card_), CACHE_NOT_FOUND);
  EXPECT_EQ(CacheGetData(5, 0, &card_, buf, &length), CACHE_NOT_FOUND);
  ASSERT_EQ(CacheSetData(5, 99, &card_, U8("hello"), 5), CACHE_OK);
  EXPECT_EQ(CacheIsDataPresent(5, 0, &card_), CACHE_OK);
  // The length is the room on entry and the stored size on return, so it is reset before each
  // read.
  length = sizeof buf;
  ASSERT_EQ(CacheGetData(5, 0, &card_, buf, &length), CACHE_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), length), "hello");

  // Null data: length 0 drops, a small length stores zeros, a long one is refused.
  ASSERT_EQ(CacheSetData(5, 0, &card_, nullptr, 0), CACHE_OK);
  EXPECT_EQ(CacheIsDataPresent(5, 0, &card_), CACHE_NOT_FOUND);
  // Up to 5 zero bytes can be implied by a null pointer, so 4 is stored and the 6 below is
  // refused.
  ASSERT_EQ(CacheSetData(6, 0, &card_, nullptr, 4), CACHE_OK);
  length = sizeof buf;
  ASSERT_EQ(CacheGetData(6, 0, &card_, buf, &length), CACHE_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), length), std::string(4, '\0'));
  EXPECT_EQ(CacheSetData(7, 0, &card_, nullptr, 6), CACHE_CLIENT_ERROR);

  // Too small a buffer: the needed length, and the connection stays usable.
  std::string forty(40, 'f');
  ASSERT_EQ(CacheSetData(8, 0, &card_, U8(forty.c_str()), 40), CACHE_OK);
  length = sizeof buf;
  EXPECT_EQ(CacheGetData(8, 0, &card_, buf, &length), CACHE_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 40u);
  EXPECT_EQ(CacheIsDataPresent(6, 0, &card_), CACHE_OK);
}

TEST_F(CacheFacadeTest, Arguments_NullHandlePointer) {
  uint8_t buf[4];
  uint32_t length = sizeof buf;
  EXPECT_EQ(CacheGetData(1, 0, nullptr, buf, &length), CACHE_CLIENT_ERROR);
  EXPECT_EQ(CacheSetData(1, 0, nullptr, buf, 4), CACHE_CLIENT_ERROR);
  EXPECT_EQ(CacheIsDataPresent(1, 0, nullptr), CACHE_CLIENT_ERROR);
  EXPECT_EQ(CacheFree(nullptr), CACHE_CLIENT_ERROR);
}

TEST_F(CacheFacadeTest, Free_DropsTypeAndFreesSlot) {
  uint32_t login = 0;
  ASSERT_EQ(CacheLookupDataID(U8("CARD-A"), 6, CACHE_KIND_LOGIN_DATA, &login), CACHE_OK);
  ASSERT_EQ(CacheSetData(1, 0, &card_, U8("c"), 1), CACHE_OK);
  ASSERT_EQ(CacheSetData(1, 0, &login, U8("l"), 1), CACHE_OK);
  ASSERT_EQ(CacheFree(&login), CACHE_OK);
  // The card still holds the slot, so the login handle stays valid and only its data is missing.
  EXPECT_EQ(CacheIsDataPresent(1, 0, &login), CACHE_NOT_FOUND);
  EXPECT_EQ(CacheIsDataPresent(1, 0, &card_), CACHE_OK);
  ASSERT_EQ(CacheFree(&card_), CACHE_OK);
  // The slot is free: the handle no longer names a card.
  EXPECT_EQ(CacheSetData(1, 0, &card_, U8("c"), 1), CACHE_BAD_HANDLE);
  // A slot that no lookup in this test has returned.
  uint32_t bad = UXC_HANDLE(UXC_TYPE_CARD, 8);
  EXPECT_EQ(CacheFree(&bad), CACHE_BAD_HANDLE);
}

TEST_F(CacheFacadeTest, DaemonGone_ClientErrorUntilReconnect) {
  ASSERT_EQ(daemon_->Stop(SIGKILL), -SIGKILL);
  uint8_t buf[4];
  uint32_t length = sizeof buf;
  EXPECT_EQ(CacheGetData(1, 0, &card_, buf, &length), CACHE_CLIENT_ERROR);
  EXPECT_EQ(CacheIsDataPresent(1, 0, &card_), CACHE_CLIENT_ERROR);
  // A failed call does not reset the facade's socket, and CacheInit does nothing while one is set.
  // Without this call the lookup below would go on using the dead connection.
  CacheEnd();
  daemon_ = std::make_unique<DaemonProcess>();
  ASSERT_TRUE(daemon_->ready());
  ASSERT_EQ(CacheLookupDataID(U8("CARD-A"), 6, CACHE_KIND_CARD_DATA, &card_), CACHE_OK);
  // Not found, rather than a client error, shows that requests are answered again.
  EXPECT_EQ(CacheIsDataPresent(1, 0, &card_), CACHE_NOT_FOUND);
}

}  // namespace
