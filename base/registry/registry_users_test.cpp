// The registry files against a hostile local user: the card file's folder is
// writable by everyone, and root processes write it.
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "registry_internal.h"
#include "tl/test_support.h"
#include "tlregistry.h"

namespace {

using tl::testing::kOtherUid;

constexpr const char* kCardSubkey = "SOFTWARE\\Marrowby\\Tolvane\\Cards\\X";
constexpr const char* kCardFile = "run/tlregcard.reg";
constexpr const char* kCardLock = "run/tlregcard.reg.lock";
constexpr const char* kDefaultFile = "reg/tlregdef.reg";

class RegistryUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    tl::registry::ResetForTesting();
    // The installed layout: run/ lets every user create and replace files.
    ASSERT_EQ(chmod(root_.Path("run").c_str(), 0777), 0);
    old_umask_ = umask(0);  // the worst case for the files root makes
  }
  void TearDown() override {
    for (HKEY key : unclosed_) EXPECT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);
    umask(old_umask_);
    tl::registry::ResetForTesting();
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

// Every file of the tree that has a set-id bit, or that root owns and
// everyone may write, other than the card file and its lock.
std::vector<std::string> g_found;
std::string g_card_file;
int NoteUnsafe(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type != FTW_F && type != FTW_SL) return 0;
  bool set_id = (st->st_mode & (S_ISUID | S_ISGID)) != 0;
  bool root_writable = st->st_uid == 0 && (st->st_mode & S_IWOTH) != 0 &&
                       path != g_card_file && path != g_card_file + ".lock";
  if (set_id || root_writable) g_found.push_back(path);
  return 0;
}

std::vector<std::string> UnsafeFiles(const tl::testing::TempRoot& root) {
  g_found.clear();
  g_card_file = root.Path(kCardFile);
  nftw(root.path().c_str(), NoteUnsafe, 16, FTW_PHYS);
  return g_found;
}

TEST_F(RegistryUsers, CardWrite_PlantedSetUidCopyAndLockContentGiveNoSetUidFile) {
  if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  ASSERT_EQ(WriteCardValue("first", 1), ERROR_SUCCESS);
  EXPECT_EQ(Stat(kCardFile).st_mode & 07777, 0666u);
  EXPECT_EQ(Stat(kCardLock).st_mode & 07777, 0666u);

  // The other user puts a program into the lock file and replaces the card
  // file by a copy of its own with mode 04777.
  const std::string card = root_.Path(kCardFile);
  const std::string lock = root_.Path(kCardLock);
  const std::string text = root_.ReadFile(kCardFile);
  int attack = tl::testing::RunAsUser(kOtherUid, [&] {
    int fd = open(lock.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0 || write(fd, "#!/bin/sh\nid\n", 13) != 13) return 1;
    close(fd);
    std::string copy = card + ".evil";
    fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 2;
    if (fchmod(fd, 04777) != 0) return 3;
    close(fd);
    return rename(copy.c_str(), card.c_str()) == 0 ? 0 : 4;
  });
  ASSERT_EQ(attack, 0);

  ASSERT_EQ(WriteCardValue("second", 2), ERROR_SUCCESS);
  struct stat st = Stat(kCardFile);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(Stat(kCardLock).st_mode & 07777, 0666u);
  EXPECT_EQ(UnsafeFiles(root_), std::vector<std::string>{});
  // The write itself went through: the other user's file was merged.
  EXPECT_NE(root_.ReadFile(kCardFile).find("\"second\"=dword:00000002"), std::string::npos);
}

TEST_F(RegistryUsers, CardWrite_LockFilePlantedByAnotherUserIsNeverChmodded) {
  if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  const std::string lock = root_.Path(kCardLock);
  ASSERT_EQ(tl::testing::RunAsUser(kOtherUid, [&] {
              int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
              return fd >= 0 && fchmod(fd, 0606) == 0 ? 0 : 1;
            }),
            0);
  ASSERT_EQ(WriteCardValue("v", 1), ERROR_SUCCESS);
  struct stat st = Stat(kCardLock);
  EXPECT_EQ(st.st_mode & 07777, 0606u);
  EXPECT_EQ(st.st_uid, kOtherUid);
  EXPECT_EQ(UnsafeFiles(root_), std::vector<std::string>{});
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
  ASSERT_EQ(WriteCardValue("first", 1), ERROR_SUCCESS);
  const std::string lock = root_.Path(kCardLock);
  {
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
  std::string text = root_.ReadFile(kCardFile);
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
