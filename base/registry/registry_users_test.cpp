// The registry files against a hostile local user: the card file (per-card
// settings that steer security) is read only from the user's own folder and
// only when the user alone may write it; root processes write card files.
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "registry_internal.h"
#include "tl/test_support.h"
#include "tlregistry.h"

namespace {

using tl::testing::kOtherUid;

constexpr const char* kCardSubkey = "SOFTWARE\\Marrowby\\Tolvane\\Cards\\X";
constexpr const char* kCardFile = "user/tlregcard.reg";
constexpr const char* kCardLock = "user/tlregcard.reg.lock";
constexpr const char* kSharedCardFile = "run/shared.reg";  // an override in the shared run/
constexpr const char* kSharedCardLock = "run/shared.reg.lock";
constexpr const char* kDefaultFile = "reg/tlregdef.reg";

class RegistryUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    tl::registry::ResetForTesting();
    old_umask_ = umask(0);  // the worst case for the files root makes
  }
  void TearDown() override {
    for (HKEY key : unclosed_) EXPECT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);
    umask(old_umask_);
    tl::registry::ResetForTesting();
  }

  // Names a card file in the shared run/ (01777) as the process's card file.
  void UseSharedCardFile() {
    tlRegSetRegFileName(root_.Path(kSharedCardFile).c_str(), TLREG_SET_CARD_FILE);
  }

  // The value's number, or -1 when the key or the value cannot be read.
  int64_t ReadCardValue(const char* name) {
    HKEY key = nullptr;
    if (tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, kCardSubkey, 0, KEY_READ, &key) != ERROR_SUCCESS) return -1;
    uint32_t number = 0;
    uint32_t size = sizeof(number);
    int32_t rc = tlRegQueryValueEx(key, name, nullptr, nullptr, &number, &size);
    EXPECT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);
    return rc == ERROR_SUCCESS ? int64_t{number} : -1;
  }

  // Root's per-card write: creates the key, sets one value, closes.
  int32_t WriteCardValue(const char* name, uint32_t number) {
    HKEY key = nullptr;
    int32_t rc = tlRegCreateKeyEx(HKEY_LOCAL_MACHINE, kCardSubkey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    rc = tlRegSetValueEx(key, name, 0, REG_DWORD, &number, sizeof(number));
    if (rc == ERROR_SUCCESS) rc = tlRegCloseKey(key);
    if (rc != ERROR_SUCCESS) unclosed_.push_back(key);  // a failed close keeps the handle
    return rc;
  }

  struct stat Stat(const std::string& relative) {
    struct stat st {};
    EXPECT_EQ(lstat(root_.Path(relative).c_str(), &st), 0) << relative;
    return st;
  }

  tl::testing::TempRoot root_;
  mode_t old_umask_ = 0;
  std::vector<HKEY> unclosed_;
};

const char* const kPlanted =
    "[HKEY_LOCAL_MACHINE]\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Cards\\X]\n"
    "\"v\"=dword:00000007\n";

// A card file that the caller does not own, or that others may write, is
// neither read nor replaced.
TEST_F(RegistryUsers, RegOpenKeyEx_CardFileOthersMayWriteIsRefused) {
  struct Case {
    const char* name;
    bool other;  // owned by kOtherUid (needs root)
    mode_t mode;
  };
  const Case cases[] = {
      {"another user's", true, 0600},
      {"group may write", false, 0620},
      {"others may write", false, 0602},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other && !tl::testing::CanSwitchUser()) continue;
    const uid_t owner = c.other ? kOtherUid : geteuid();
    tl::registry::ResetForTesting();
    unlink(root_.Path(kCardFile).c_str());
    root_.WriteFile(kCardFile, kPlanted);
    ASSERT_EQ(chmod(root_.Path(kCardFile).c_str(), c.mode), 0);
    if (c.other) {
      ASSERT_EQ(chown(root_.Path(kCardFile).c_str(), owner, owner), 0);
    }
    EXPECT_EQ(ReadCardValue("v"), -1);
    EXPECT_EQ(WriteCardValue("w", 1), TLREG_FAILURE);
    EXPECT_EQ(root_.ReadFile(kCardFile), kPlanted);
    struct stat st = Stat(kCardFile);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, owner);
  }
  // The caller's own file, 0600 or only readable by others, is read.
  tl::registry::ResetForTesting();
  ASSERT_EQ(chown(root_.Path(kCardFile).c_str(), geteuid(), getegid()), 0);
  ASSERT_EQ(chmod(root_.Path(kCardFile).c_str(), 0644), 0);
  EXPECT_EQ(ReadCardValue("v"), 7);
}

// The user's folder must be the user's alone: otherwise no card file is
// read, created or written there, and the process keeps its per-card values
// in memory instead.
TEST_F(RegistryUsers, CardWrite_UserFolderNotPrivateIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const bool root = tl::testing::CanSwitchUser();
  const Case cases[] = {
      {"open to others", [](const std::string& dir) { ASSERT_EQ(chmod(dir.c_str(), 0755), 0); }},
      {"a link",
       [&](const std::string& dir) {
         ASSERT_EQ(rename(dir.c_str(), root_.Path("elsewhere").c_str()), 0);
         ASSERT_EQ(symlink(root_.Path("elsewhere").c_str(), dir.c_str()), 0);
       }},
      {"another user's",
       [&](const std::string& dir) {
         if (root) {
           ASSERT_EQ(chown(dir.c_str(), kOtherUid, kOtherUid), 0);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another user's" && !root) continue;
    tl::registry::ResetForTesting();
    const std::string dir = root_.Path("user");
    tl::testing::RemoveTree(dir);
    tl::testing::RemoveTree(root_.Path("elsewhere"));
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    root_.WriteFile(kCardFile, kPlanted);
    c.make(dir);
    EXPECT_EQ(ReadCardValue("v"), -1);
    EXPECT_EQ(WriteCardValue("w", 1), ERROR_SUCCESS);
    EXPECT_EQ(ReadCardValue("w"), 1);
    EXPECT_EQ(root_.ReadFile(kCardFile), kPlanted);
  }
  // A missing user folder is made, 0700, and the card file in it 0600.
  tl::registry::ResetForTesting();
  tl::testing::RemoveTree(root_.Path("user"));
  tl::testing::RemoveTree(root_.Path("elsewhere"));
  ASSERT_EQ(WriteCardValue("w", 2), ERROR_SUCCESS);
  EXPECT_EQ(Stat("user").st_mode & 07777, 0700u);
  EXPECT_EQ(Stat(kCardFile).st_mode & 07777, 0600u);
  EXPECT_EQ(Stat(kCardLock).st_mode & 07777, 0600u);
}

// No folder at all (run/user missing, neither variable set, as in a cron
// job or root's sudo shell): the card file's keys live in the process. They
// are written, read, enumerated and deleted as in a file, survive closing a
// deleted key and dropping the cached copies, and nothing is created on
// disk.
TEST_F(RegistryUsers, CardWrite_NoUserFolderKeepsTheValuesInTheProcess) {
  unsetenv("TOLVANE_USER_DIR");
  unsetenv("XDG_RUNTIME_DIR");
  ASSERT_NE(access(root_.Path("run/user").c_str(), F_OK), 0);
  ASSERT_EQ(WriteCardValue("v", 7), ERROR_SUCCESS);
  ASSERT_EQ(WriteCardValue("w", 8), ERROR_SUCCESS);
  EXPECT_EQ(ReadCardValue("v"), 7);

  HKEY key = nullptr;
  ASSERT_EQ(tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, kCardSubkey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  uint32_t values = 0;
  EXPECT_EQ(tlRegQueryInfoKey(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                              nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, 2u);
  EXPECT_EQ(tlRegDeleteValue(key, "w"), ERROR_SUCCESS);
  EXPECT_EQ(tlRegClearCache(key), ERROR_SUCCESS);
  EXPECT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(ReadCardValue("w"), -1);
  EXPECT_EQ(ReadCardValue("v"), 7);

  // Another card's key, deleted while open: its close drops nothing.
  HKEY other = nullptr;
  ASSERT_EQ(tlRegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marrowby\\Tolvane\\Cards\\Y", 0, nullptr, 0,
                             KEY_ALL_ACCESS, nullptr, &other, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(tlRegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marrowby\\Tolvane\\Cards\\Y"), ERROR_SUCCESS);
  EXPECT_EQ(tlRegCloseKey(other), ERROR_SUCCESS);
  EXPECT_EQ(ReadCardValue("v"), 7);

  EXPECT_NE(access(root_.Path("run/user").c_str(), F_OK), 0);
  // A new process starts from nothing.
  tl::registry::ResetForTesting();
  EXPECT_EQ(ReadCardValue("v"), -1);
}

// A second user writes per-card values for the victim's card wherever it
// can: into its own folder's card file, and into the shared run/ where the
// card file used to be. The victim's values do not change.
TEST_F(RegistryUsers, CardWrite_AnotherUsersValuesNeverReachTheCallers) {
  if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  ASSERT_EQ(WriteCardValue("v", 1), ERROR_SUCCESS);
  const std::string own = root_.Path("other");
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  ASSERT_EQ(chown(own.c_str(), kOtherUid, kOtherUid), 0);
  const std::string old_place = root_.Path("run/tlregcard.reg");
  const std::string victims = root_.Path("user");
  int attack = tl::testing::RunAsUser(kOtherUid, [&] {
    // The victim's folder, as the victim's environment names it: refused,
    // so the value stays in this process.
    tl::registry::ResetForTesting();
    if (WriteCardValue("v", 666) != ERROR_SUCCESS) return 1;
    // Its own folder.
    tl::registry::ResetForTesting();
    setenv("TOLVANE_USER_DIR", own.c_str(), 1);
    if (WriteCardValue("v", 666) != ERROR_SUCCESS) return 2;
    // The old shared place, readable and writable by all.
    int fd = open(old_place.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0 || write(fd, kPlanted, strlen(kPlanted)) != static_cast<ssize_t>(strlen(kPlanted)))
      return 3;
    fchmod(fd, 0666);
    close(fd);
    // Files named like the victim's, where it could reach them.
    return access((victims + "/tlregcard.reg").c_str(), F_OK) == 0 || errno != EACCES ? 4 : 0;
  });
  ASSERT_EQ(attack, 0);
  tl::registry::ResetForTesting();
  EXPECT_EQ(ReadCardValue("v"), 1);
}

// A card file named by an override in a shared folder: its lock file may be
// another user's.
TEST_F(RegistryUsers, CardWrite_LockFilePlantedByAnotherUserIsNeverChmodded) {
  if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  UseSharedCardFile();
  const std::string lock = root_.Path(kSharedCardLock);
  ASSERT_EQ(tl::testing::RunAsUser(kOtherUid, [&] {
              int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
              return fd >= 0 && fchmod(fd, 0606) == 0 ? 0 : 1;
            }),
            0);
  ASSERT_EQ(WriteCardValue("v", 1), ERROR_SUCCESS);
  struct stat st = Stat(kSharedCardLock);
  EXPECT_EQ(st.st_mode & 07777, 0606u);
  EXPECT_EQ(st.st_uid, kOtherUid);
  EXPECT_EQ(Stat(kSharedCardFile).st_mode & 07777, 0600u);
}

// A hard link to a private file where the card file or its lock belongs
// (made here by root; a user can do it where hard links are not protected)
// must neither be read nor change mode.
class RegistryHardLink : public RegistryUsers, public ::testing::WithParamInterface<const char*> {};

TEST_P(RegistryHardLink, IsRefusedAndTheLinkedFileKeepsItsMode) {
  const std::string secret = "[HKEY_LOCAL_MACHINE]\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\"
                             "Tolvane\\Cards\\X]\n\"secret\"=\"s3cr3t\"\n";
  root_.WriteFile("reg/private.reg", secret);
  ASSERT_EQ(chmod(root_.Path("reg/private.reg").c_str(), 0600), 0);
  ASSERT_EQ(link(root_.Path("reg/private.reg").c_str(), root_.Path(GetParam()).c_str()), 0);

  HKEY key = nullptr;
  EXPECT_EQ(tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, kCardSubkey, 0, KEY_READ, &key), TLREG_FAILURE);
  EXPECT_EQ(WriteCardValue("v", 1), TLREG_FAILURE);
  EXPECT_EQ(Stat("reg/private.reg").st_mode & 07777, 0600u);
  EXPECT_EQ(root_.ReadFile("reg/private.reg"), secret);
}

INSTANTIATE_TEST_SUITE_P(Paths, RegistryHardLink, ::testing::Values(kCardFile, kCardLock),
                         [](const auto& info) {
                           return std::string(info.param) == kCardFile ? "CardFile" : "LockFile";
                         });

TEST_F(RegistryUsers, CardWrite_LockHeldForEverByAnotherUserEndsAtTheDeadline) {
  if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  UseSharedCardFile();
  const std::string lock = root_.Path(kSharedCardLock);
  {
    // The other user made the lock file first and holds it.
    ASSERT_EQ(tl::testing::RunAsUser(kOtherUid, [&] { return open(lock.c_str(), O_RDWR | O_CREAT, 0666) >= 0 ? 0 : 1; }), 0);
    ASSERT_EQ(chmod(lock.c_str(), 0666), 0);
    ASSERT_EQ(WriteCardValue("first", 1), ERROR_SUCCESS);
    tl::testing::UserChild holder(kOtherUid, [&] {
      int fd = open(lock.c_str(), O_RDWR);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      return fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1;
    });
    ASSERT_TRUE(holder.ready());
    EXPECT_EQ(WriteCardValue("second", 2), TLREG_FAILURE);  // answers instead of waiting
    EXPECT_EQ(holder.Finish(), 0);
  }
  // The change stayed pending and goes out with the next write.
  ASSERT_EQ(WriteCardValue("third", 3), ERROR_SUCCESS);
  std::string text = root_.ReadFile(kSharedCardFile);
  EXPECT_NE(text.find("\"second\"=dword:00000002"), std::string::npos) << text;
  EXPECT_NE(text.find("\"third\"=dword:00000003"), std::string::npos) << text;
}

TEST_F(RegistryUsers, CardFileOverItsSmallCapIsNotRead_OtherFilesAre) {
  std::string big = "[HKEY_LOCAL_MACHINE]\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Cards\\X]\n";
  big += "[HKEY_LOCAL_MACHINE\\Filler]\n";
  for (int i = 0; big.size() < (2u << 20); ++i)
    big += "\"v" + std::to_string(i) + "\"=\"" + std::string(200, 'a') + "\"\n";
  root_.WriteFile(kCardFile, big);
  root_.WriteFile(kDefaultFile, big);
  HKEY key = nullptr;
  EXPECT_EQ(tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, kCardSubkey, 0, KEY_READ, &key), TLREG_FAILURE);
  EXPECT_EQ(tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, "Filler", 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);
}

}  // namespace
