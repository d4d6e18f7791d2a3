// Several processes sharing one registry file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "reg_store.h"
#include "registry_internal.h"
#include "tl/test_support.h"
#include "tlregistry.h"

namespace {

constexpr const char* kSharedSubkey = "SOFTWARE\\Marrowby\\Tolvane\\Cards\\Shared";
constexpr const char* kSharedPath = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Cards\\Shared";
constexpr const char* kCardFile = "user/tlregcard.reg";
constexpr const char* kDefaultFile = "reg/tlregdef.reg";
constexpr int kWriters = 4;
constexpr int kValuesPerWriter = 500;

std::string ValueName(int writer, int n) {
  return "w" + std::to_string(writer) + "_" + std::to_string(n);
}

// Each writer opens, sets one value and closes, 500 times.
int Writer(int writer) {
  for (int n = 0; n < kValuesPerWriter; ++n) {
    HKEY key = nullptr;
    if (tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, kSharedSubkey, 0, KEY_ALL_ACCESS, &key) != 0) return 10;
    uint32_t number = static_cast<uint32_t>(n);
    if (tlRegSetValueEx(key, ValueName(writer, n).c_str(), 0, REG_DWORD, &number, 4) != 0)
      return 11;
    if (tlRegCloseKey(key) != 0) return 12;
  }
  return 0;
}

// Reads the file afresh until every value is there; the key and its marker
// must be there at every read. It gives up once the count has not grown for
// a minute: writers that are slow on a loaded machine still add values, a
// lost write leaves the count short for good.
int Reader() {
  constexpr auto kStill = std::chrono::minutes(1);
  auto deadline = std::chrono::steady_clock::now() + kStill;
  const uint32_t expected = kWriters * kValuesPerWriter + 1;
  uint32_t seen = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    HKEY key = nullptr;
    if (tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, kSharedSubkey, 0, KEY_READ, &key) != 0) return 20;
    char marker[16];
    uint32_t size = sizeof(marker);
    if (tlRegQueryValueEx(key, "marker", nullptr, nullptr, marker, &size) != 0) return 21;
    uint32_t values = 0;
    if (tlRegQueryInfoKey(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                          nullptr, nullptr, nullptr, nullptr) != 0)
      return 22;
    if (tlRegCloseKey(key) != 0) return 23;
    if (tlRegClearCache(kSharedPath) != 0) return 24;
    if (values == expected) return 0;
    if (values > seen) {
      seen = values;
      deadline = std::chrono::steady_clock::now() + kStill;
    }
  }
  return 25;
}

TEST(RegistryContention, RegCloseKey_FourWritersLoseNothingWhileAReaderWatches) {
  tl::testing::TempRoot root;
  tl::registry::ResetForTesting();
  root.WriteFile(kCardFile, std::string("[HKEY_LOCAL_MACHINE]\n[") + kSharedPath +
                                "]\n\"marker\"=\"present\"\n");
  ASSERT_EQ(chmod(root.Path(kCardFile).c_str(), 0600), 0);

  std::vector<int> statuses = tl::testing::RunInChildren(
      kWriters + 1, [](int index) { return index < kWriters ? Writer(index) : Reader(); });
  EXPECT_EQ(statuses, std::vector<int>(kWriters + 1, 0));

  tl::registry::ResetForTesting();
  HKEY key = nullptr;
  ASSERT_EQ(tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, kSharedSubkey, 0, KEY_READ, &key), ERROR_SUCCESS);
  int missing = 0;
  for (int writer = 0; writer < kWriters; ++writer)
    for (int n = 0; n < kValuesPerWriter; ++n) {
      uint32_t number = 0;
      uint32_t size = sizeof(number);
      if (tlRegQueryValueEx(key, ValueName(writer, n).c_str(), nullptr, nullptr, &number,
                            &size) != ERROR_SUCCESS ||
          number != static_cast<uint32_t>(n))
        ++missing;
    }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);

  struct stat st {};
  ASSERT_EQ(stat(root.Path(kCardFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  tl::registry::ResetForTesting();
}

// A reader that opened the file just before a writer replaced it holds the
// earlier file, which has no name left: it is read, not refused as a file
// with other links.
TEST(RegistryFiles, ReadWholeFile_WhileAWriterReplacesTheFileEveryReadSucceeds) {
  using tl::registry::Status;
  tl::testing::TempRoot root;
  root.WriteFile(kCardFile, "[HKEY_LOCAL_MACHINE]\n");
  ASSERT_EQ(chmod(root.Path(kCardFile).c_str(), 0600), 0);
  const std::string path = root.Path(kCardFile);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i)
      if (!tl::registry::ReplaceFile(path, i % 2 ? "[HKEY_LOCAL_MACHINE]\n\n" : "[HKEY_LOCAL_MACHINE]\n",
                                     0600))
        break;
    done = true;
  });
  int reads = 0;
  int failed = 0;
  while (!done) {
    std::string text;
    ++reads;
    if (tl::registry::ReadWholeFile(path, text, tl::registry::kCardFilePolicy) != Status::kOk || text.empty())
      ++failed;
  }
  writer.join();
  EXPECT_EQ(failed, 0) << "of " << reads << " reads";
}

TEST(RegistryFiles, FileAcceptable_LinksRefusedOnlyWhenTheFileHasAnotherName) {
  struct Case {
    nlink_t links;
    tl::registry::Links rule;
    bool accepted;
  } cases[] = {
      {1, tl::registry::Links::kRefuse, true},
      {0, tl::registry::Links::kRefuse, true},  // replaced since it was opened
      {2, tl::registry::Links::kRefuse, false},
      {2, tl::registry::Links::kFollow, true},
  };
  for (const Case& c : cases) {
    struct stat st {};
    st.st_mode = S_IFREG | 0600;
    st.st_uid = geteuid();
    st.st_nlink = c.links;
    EXPECT_EQ(tl::registry::FileAcceptable(st, tl::registry::kCardFilePolicy, c.rule), c.accepted)
        << c.links << " links";
  }
}

std::string Query(HKEY key, const char* name) {
  char buffer[64] = {};
  uint32_t size = sizeof(buffer);
  if (tlRegQueryValueEx(key, name, nullptr, nullptr, buffer, &size) != 0) return "<missing>";
  return buffer;
}

TEST(RegistryContention, RegCloseKey_KeepsNewerChangesOfOtherProcesses) {
  tl::testing::TempRoot root;
  tl::registry::ResetForTesting();
  root.WriteFile(kDefaultFile,
                 "[HKEY_LOCAL_MACHINE]\n[HKEY_LOCAL_MACHINE\\K]\n\"shared\"=\"orig\"\n\"gone\"=\"1\"\n");

  // This process loads the file and writes one change.
  HKEY key = nullptr;
  ASSERT_EQ(tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, "K", 0, 0, &key), ERROR_SUCCESS);
  ASSERT_EQ(tlRegSetValueEx(key, "shared", 0, REG_SZ, "mine", 4), ERROR_SUCCESS);
  ASSERT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);

  // Another process changes the same value, deletes one, adds a key.
  int child = tl::testing::RunInChild([] {
    tl::registry::ResetForTesting();
    HKEY k = nullptr;
    if (tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, "K", 0, 0, &k) != 0) return 1;
    if (tlRegSetValueEx(k, "shared", 0, REG_SZ, "theirs", 6) != 0) return 2;
    if (tlRegDeleteValue(k, "gone") != 0) return 3;
    HKEY added = nullptr;
    if (tlRegCreateKeyEx(k, "Added", 0, nullptr, 0, 0, nullptr, &added, nullptr) != 0) return 4;
    if (tlRegCloseKey(added) != 0) return 5;
    return tlRegCloseKey(k) == 0 ? 0 : 6;
  });
  ASSERT_EQ(child, 0);

  // This process's stale copy still shows its own view; a later unrelated
  // change must not bring back what it wrote before.
  ASSERT_EQ(tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, "K", 0, 0, &key), ERROR_SUCCESS);
  EXPECT_EQ(Query(key, "shared"), "mine");
  ASSERT_EQ(tlRegSetValueEx(key, "later", 0, REG_SZ, "p", 1), ERROR_SUCCESS);
  ASSERT_EQ(tlRegCloseKey(key), ERROR_SUCCESS);

  EXPECT_EQ(root.ReadFile(kDefaultFile),
            "[HKEY_LOCAL_MACHINE]\n\n"
            "[HKEY_LOCAL_MACHINE\\K]\n\"shared\"=\"theirs\"\n\"later\"=\"p\"\n\n"
            "[HKEY_LOCAL_MACHINE\\K\\Added]\n\n");
  tl::registry::ResetForTesting();
}

// The write lock is released when the writer is done, also while a child
// it forked meanwhile still holds a copy of the lock file's descriptor.
TEST(RegistryContention, FileLock_ReleasedAtItsEndWhileAForkedChildLives) {
  tl::testing::TempRoot root;
  const std::string path = root.Path("run/forked.reg");
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = -1;
  {
    tl::registry::FileLock lock(path, 0666);
    ASSERT_TRUE(lock.held());
    child = fork();
    if (child == 0) {
      close(go[1]);
      char c;
      (void)!read(go[0], &c, 1);
      _exit(0);
    }
  }
  EXPECT_EQ(tl::testing::RunInChild([&] {
              tl::registry::FileLock again(path, 0666);
              return again.held() ? 0 : 1;
            }),
            0);
  close(go[1]);
  int status = 0;
  waitpid(child, &status, 0);
  close(go[0]);
}

}  // namespace
