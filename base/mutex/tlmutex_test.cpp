/*
 * Checks the named mutexes and events through their public calls, mostly with two real processes,
 * because sharing between processes and the undo at process end are what callers rely on. Helpers
 * work out a name's key file and semaphore on their own, so that a test can read the value without
 * taking the object. A forked Child usually holds or waits while the test tries the same name, and
 * one-byte messages over pipes fix the order of steps instead of sleeps. The last group adds a
 * second uid and runs only where the process can switch users.
 */
#include "tlmutex.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "named_key.h"
#include "tl/paths.h"
#include "tl/test_support.h"

namespace {

// The key file of a name's first slot for a uid (named objects are per user).
std::string KeyPath(const std::string& name, uid_t uid = geteuid()) {
  // Has to match slot 0 of SlotPath in tlmutex.cpp: "Owned" for uid 1000 is
  // "<folder>/Owned.1000.pip". An object that ended up in a later slot is not found through this
  // path.
  return tl::paths::NamedObjectDir() + "/" + name + "." + std::to_string(uid) + ".pip";
}

// The -1 for a missing file cannot be mistaken for a key, since NamedObjectKey answers only 1 to
// 0x7FFFFFFF.
key_t KeyOfFile(const std::string& path) {
  struct statx stx {};
  return tl::mutex::KeyFileStat(path.c_str(), &stx) ? tl::mutex::NamedObjectKey(stx) : -1;
}

// Flags 0 make semget look up without creating, so asking for an absent object answers -1 and
// leaves nothing behind.
int SemIdOfFile(const std::string& path) {
  key_t key = KeyOfFile(path);
  return key == -1 ? -1 : semget(key, 1, 0);
}

// The semaphore behind a name, found the way every process finds it.
int SemIdOf(const std::string& name) { return SemIdOfFile(KeyPath(name)); }

// Reads with GETVAL rather than a wait, so the check does not change the state it reports. -1
// means there is no semaphore to read.
int ValueOf(const std::string& name) {
  int id = SemIdOf(name);
  return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

// A forked process that talks to the test over two pipes: it signals with
// Child::Tell and waits for the test's go-ahead with Child::Await.
class Child {
 public:
  // Both pipes must exist before the fork so that each side inherits them. The child leaves
  // through _exit, which skips the destructors and exit handlers it copied from the test process,
  // so it cannot clean up the fixture under the running test.
  explicit Child(const std::function<int(Child&)>& body) {
    if (pipe(toChild_) != 0 || pipe(toParent_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Each side closes the ends it does not use. If the child kept its own copy of the write
      // end, Await would never see end of file when the test goes away.
      close(toChild_[1]);
      close(toParent_[0]);
      _exit(body(*this));
    }
    close(toChild_[0]);
    close(toParent_[1]);
  }
  // Also runs when an ASSERT leaves the test early. Closing the pipes releases a child blocked in
  // Await, and the kill ends one that sits in pause(), so no child outlives the test with a
  // semaphore held.
  ~Child() {
    close(toChild_[1]);
    close(toParent_[0]);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

  // In the child.
  void Tell(char c) { (void)!write(toParent_[1], &c, 1); }
  // False when the test closed its end without a Go, which the child bodies turn into a nonzero
  // exit status.
  bool Await() {
    char c;
    return read(toChild_[0], &c, 1) == 1;
  }

  // In the test: the child's next message, or 0 after ten seconds.
  char Hear() {
    // A child that ends early closes the last write end, so poll returns at once, the read gets no
    // byte and the answer is 0 without the full ten seconds.
    pollfd p{toParent_[0], POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return 0;
    char c = 0;
    return read(toParent_[0], &c, 1) == 1 ? c : 0;
  }
  void Go() { (void)!write(toChild_[1], "g", 1); }
  void Kill() { kill(pid_, SIGKILL); }
  // Exit status, or -1 after a signal.
  int Wait() {
    // Once this returns the process has ended and its semaphore undo has been applied, so a
    // zero-time-out wait afterwards has a definite result.
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  int toChild_[2] = {-1, -1};
  int toParent_[2] = {-1, -1};
  pid_t pid_ = -1;
  // Keeps the destructor from signalling a pid that was already reaped and may since belong to
  // another process.
  bool reaped_ = false;
};

// gtest builds a fresh fixture for each test, so many tests can use "MonitorMutex" without meeting
// the state another one left.
class NamedObjects : public ::testing::Test {
 protected:
  // The TempRoot removes the semaphores of its key files at the end.
  tl::testing::TempRoot root_;
};

TEST_F(NamedObjects, CreateMutex_FreshNameMakesKeyFileAndFreeMutex) {
  HANDLE h = CreateMutex(nullptr, 0, "MonitorMutex");
  ASSERT_NE(h, nullptr);
  struct stat st {};
  ASSERT_EQ(lstat(KeyPath("MonitorMutex").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ValueOf("MonitorMutex"), 1);

  EXPECT_EQ(WaitForSingleObject(h, 5000), TL_WAIT_TAKEN);
  EXPECT_EQ(ValueOf("MonitorMutex"), 0);
  // Tries at 0, 50 and 100 ms spent: the third failure finds 100 >= 100 and gives up after two
  // sleeps.
  EXPECT_EQ(WaitForSingleObject(h, 100), TL_WAIT_TIMEOUT);
  EXPECT_EQ(ReleaseMutex(h), 0);
  EXPECT_EQ(WaitForSingleObject(h, 0), TL_WAIT_TAKEN);
  EXPECT_EQ(CloseHandle(h), 0);
}

TEST_F(NamedObjects, CreateMutex_InitialOwnerAndExistingState) {
  // The new set starts at 0. Create adds 1 and takes it back with an undo in one operation, so the
  // value ends at 0 and no other process can slip in between.
  HANDLE owner = CreateMutex(nullptr, 1, "Owned");
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(ValueOf("Owned"), 0);
  // A second create of a held mutex leaves it held, whatever its flag says.
  HANDLE again = CreateMutex(nullptr, 0, "Owned");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(WaitForSingleObject(again, 0), TL_WAIT_TIMEOUT);
  ReleaseMutex(owner);
  EXPECT_EQ(WaitForSingleObject(again, 0), TL_WAIT_TAKEN);
  CloseHandle(again);
  CloseHandle(owner);
}

TEST_F(NamedObjects, CreateMutex_InitialOwnerThatDiesGivesItBack) {
  Child holder([](Child& self) {
    if (CreateMutex(nullptr, 1, "MonitorMutex") == nullptr) return 1;
    self.Tell('h');
    pause();
    return 0;
  });
  ASSERT_EQ(holder.Hear(), 'h');
  // OpenMutex rather than CreateMutex, so that a missing object shows up as NULL instead of being
  // made anew and free.
  HANDLE h = OpenMutex(0, 0, "MonitorMutex");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 0), TL_WAIT_TIMEOUT);
  // The order matters: the kernel gives the mutex back when the holder ends, so the test reaps it
  // before trying a wait that does not retry.
  holder.Kill();
  EXPECT_EQ(holder.Wait(), -1);
  EXPECT_EQ(WaitForSingleObject(h, 0), TL_WAIT_TAKEN);
  CloseHandle(h);
}

TEST_F(NamedObjects, WaitForSingleObject_OtherProcessWaitsForRelease) {
  Child holder([](Child& self) {
    HANDLE h = CreateMutex(nullptr, 0, "MonitorMutex");
    if (WaitForSingleObject(h, 0) != TL_WAIT_TAKEN) return 1;
    self.Tell('h');
    if (!self.Await()) return 2;
    ReleaseMutex(h);
    CloseHandle(h);
    self.Tell('r');
    return self.Await() ? 0 : 3;
  });
  ASSERT_EQ(holder.Hear(), 'h');
  HANDLE h = CreateMutex(nullptr, 0, "MonitorMutex");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 100), TL_WAIT_TIMEOUT);
  holder.Go();
  // The holder reports its release and then stays alive until the second Go. The take below can
  // therefore only come from ReleaseMutex, not from the undo at process end.
  ASSERT_EQ(holder.Hear(), 'r');
  EXPECT_EQ(WaitForSingleObject(h, 5000), TL_WAIT_TAKEN);
  holder.Go();
  EXPECT_EQ(holder.Wait(), 0);
  ReleaseMutex(h);
  CloseHandle(h);
}

TEST_F(NamedObjects, WaitForSingleObject_TimedWaitSucceedsWhenReleasedMeanwhile) {
  Child holder([](Child& self) {
    HANDLE h = CreateMutex(nullptr, 0, "MonitorMutex");
    if (WaitForSingleObject(h, 0) != TL_WAIT_TAKEN) return 1;
    self.Tell('h');
    if (!self.Await()) return 2;
    ReleaseMutex(h);
    return 0;
  });
  ASSERT_EQ(holder.Hear(), 'h');
  HANDLE h = OpenMutex(0, 0, "MonitorMutex");
  ASSERT_NE(h, nullptr);
  holder.Go();
  // The holder sends no message after releasing, so the first try may still find 0 and a later 50
  // ms round takes the mutex. The largest time-out is used as a plain count that cannot run out
  // here.
  EXPECT_EQ(WaitForSingleObject(h, 0xFFFFFFFFu), TL_WAIT_TAKEN);
  EXPECT_EQ(holder.Wait(), 0);
  CloseHandle(h);
}

// Here the holder got the mutex through a wait, not as initial owner, so this covers the undo
// recorded by WaitForSingleObject.
TEST_F(NamedObjects, WaitForSingleObject_HolderKilledFreesMutex) {
  Child holder([](Child& self) {
    HANDLE h = CreateMutex(nullptr, 0, "MonitorMutex");
    if (WaitForSingleObject(h, 0) != TL_WAIT_TAKEN) return 1;
    self.Tell('h');
    pause();
    return 0;
  });
  ASSERT_EQ(holder.Hear(), 'h');
  HANDLE h = OpenMutex(0, 0, "MonitorMutex");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 0), TL_WAIT_TIMEOUT);
  holder.Kill();
  EXPECT_EQ(holder.Wait(), -1);
  EXPECT_EQ(WaitForSingleObject(h, 0), TL_WAIT_TAKEN);
  CloseHandle(h);
}

TEST_F(NamedObjects, WaitForSingleObject_FailureCases) {
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), TL_WAIT_FAILED);
  HANDLE h = CreateMutex(nullptr, 0, "Gone");
  ASSERT_NE(h, nullptr);
  // With the set removed, semop fails with an error other than EAGAIN, so the wait below answers
  // at once instead of retrying for 100 ms.
  ASSERT_EQ(semctl(SemIdOf("Gone"), 0, IPC_RMID), 0);
  EXPECT_EQ(WaitForSingleObject(h, 100), TL_WAIT_FAILED);
  CloseHandle(h);
}

TEST_F(NamedObjects, ReleaseMutex_NotHeldStaysAtOne) {
  HANDLE h = CreateMutex(nullptr, 0, "Free");
  ASSERT_NE(h, nullptr);
  // ReleaseMutex adds 1 only while the value is 0. A plain add would bring the value from 1 to 3
  // after these two calls, and the second wait further down would wrongly succeed.
  EXPECT_EQ(ReleaseMutex(h), 0);
  EXPECT_EQ(ReleaseMutex(h), 0);
  EXPECT_EQ(ValueOf("Free"), 1);
  EXPECT_EQ(WaitForSingleObject(h, 0), TL_WAIT_TAKEN);
  EXPECT_EQ(WaitForSingleObject(h, 0), TL_WAIT_TIMEOUT);
  EXPECT_EQ(ReleaseMutex(nullptr), 0);
  CloseHandle(h);
}

TEST_F(NamedObjects, CloseHandle_KeepsKeyFileSoRecreatedNameStillExcludes) {
  Child holder([](Child& self) {
    HANDLE h = CreateMutex(nullptr, 0, "MonitorMutex");
    if (WaitForSingleObject(h, 0) != TL_WAIT_TAKEN) return 1;
    self.Tell('h');
    return self.Await() ? 0 : 2;
  });
  ASSERT_EQ(holder.Hear(), 'h');
  HANDLE first = CreateMutex(nullptr, 0, "MonitorMutex");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(CloseHandle(first), 0);
  struct stat st {};
  EXPECT_EQ(lstat(KeyPath("MonitorMutex").c_str(), &st), 0);

  // Had CloseHandle removed the key file, this create would make a new one with another key and a
  // free mutex, and two processes would hold the same name.
  HANDLE second = CreateMutex(nullptr, 0, "MonitorMutex");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(WaitForSingleObject(second, 0), TL_WAIT_TIMEOUT);
  holder.Go();
  EXPECT_EQ(holder.Wait(), 0);
  // The holder ended without a release; the system gave the mutex back.
  EXPECT_EQ(WaitForSingleObject(second, 0), TL_WAIT_TAKEN);
  EXPECT_EQ(CloseHandle(second), 0);
  EXPECT_EQ(CloseHandle(nullptr), 0);
}

TEST_F(NamedObjects, CreateEvent_AutoResetWhateverTheManualFlag) {
  struct Case {
    int manualReset;
    int initialState;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {0, 0}, {1, 0}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    // Every case needs its own name, because creating an existing event keeps its state and
    // ignores initialState.
    std::string name = "Event" + std::to_string(n++);
    HANDLE h = CreateEvent(nullptr, c.manualReset, c.initialState, name.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 0), c.initialState ? TL_WAIT_TAKEN : TL_WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(h, 0), TL_WAIT_TIMEOUT);
    // SetEvent stores 1 rather than adding, so two signals with no wait between them let only one
    // wait through.
    EXPECT_EQ(SetEvent(h), 0);
    EXPECT_EQ(SetEvent(h), 0);
    EXPECT_EQ(WaitForSingleObject(h, 0), TL_WAIT_TAKEN);
    EXPECT_EQ(WaitForSingleObject(h, 0), TL_WAIT_TIMEOUT);
    SetEvent(h);
    EXPECT_EQ(ResetEvent(h), 0);
    EXPECT_EQ(WaitForSingleObject(h, 0), TL_WAIT_TIMEOUT);
    CloseHandle(h);
  }
  EXPECT_EQ(SetEvent(nullptr), 0);
  EXPECT_EQ(ResetEvent(nullptr), 0);
}

TEST_F(NamedObjects, SetEvent_WakesWaiterInOtherProcess) {
  HANDLE h = CreateEvent(nullptr, 1, 0, "CardEvent");
  ASSERT_NE(h, nullptr);
  Child waiter([](Child& self) {
    HANDLE e = OpenEvent(0, 0, "CardEvent");
    if (e == nullptr) return 1;
    self.Tell('o');
    if (WaitForSingleObject(e, 0xFFFFFFFFu) != TL_WAIT_TAKEN) return 2;
    self.Tell('t');
    // The waiter has to stay alive while the test checks the event. Its take recorded an undo, so
    // its exit would bring the value back to 1 and the test's wait would succeed.
    return self.Await() ? 0 : 3;
  });
  ASSERT_EQ(waiter.Hear(), 'o');
  SetEvent(h);
  ASSERT_EQ(waiter.Hear(), 't');
  // The waiter's take reset the event.
  EXPECT_EQ(WaitForSingleObject(h, 0), TL_WAIT_TIMEOUT);
  waiter.Go();
  EXPECT_EQ(waiter.Wait(), 0);
  CloseHandle(h);
}

TEST_F(NamedObjects, OpenMutex_OnlyExistingObjects) {
  // The lookup leaves a key file for the name but no semaphore, so the second open still finds no
  // object.
  EXPECT_EQ(OpenMutex(0, 0, "NeverCreated"), nullptr);
  EXPECT_EQ(OpenEvent(0, 0, "NeverCreated"), nullptr);
  HANDLE created = CreateMutex(nullptr, 0, "Known");
  HANDLE opened = OpenMutex(0, 0, "Known");
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(WaitForSingleObject(opened, 0), TL_WAIT_TAKEN);
  EXPECT_EQ(WaitForSingleObject(created, 0), TL_WAIT_TIMEOUT);
  CloseHandle(opened);
  CloseHandle(created);
}

TEST_F(NamedObjects, CreateMutex_RefusedNames) {
  std::string dir = tl::paths::NamedObjectDir();
  // The key path holds at most 1023 characters: <dir>/<name>.pip; a file
  // name (with the uid and slot number) holds at most 255.
  std::string fits(255 - 4 - 1 - std::to_string(geteuid()).size() - 2, 'm');
  // One character too many: with a 20-character folder the name has 999, the base path 1020, and
  // with ".pip" and the terminator that makes 1025, over the limit of 1024.
  std::string tooLong(1023 - dir.size() - 1 - 4 + 1, 'm');
  const char* refused[] = {nullptr, "", tooLong.c_str(), "../escape", "sub/name"};
  for (const char* name : refused) {
    SCOPED_TRACE(name == nullptr ? "(null)" : name);
    EXPECT_EQ(CreateMutex(nullptr, 0, name), nullptr);
    EXPECT_EQ(CreateEvent(nullptr, 0, 1, name), nullptr);
    EXPECT_EQ(OpenMutex(0, 0, name), nullptr);
    EXPECT_EQ(OpenEvent(0, 0, name), nullptr);
  }
  EXPECT_NE(access((root_.path() + "/escape.pip").c_str(), F_OK), 0);
  // For uid 1000 this name has 244 characters, and "<name>.1000.<n>.pip" is then exactly 255, so
  // even the later slots fit in a file name.
  HANDLE h = CreateMutex(nullptr, 0, fits.c_str());
  EXPECT_NE(h, nullptr);
  CloseHandle(h);
}

TEST_F(NamedObjects, CreateMutex_SymlinkKeyFileIsPassedOver) {
  std::string target = root_.Path("target");
  ASSERT_EQ(symlink(target.c_str(), KeyPath("Planted").c_str()), 0);
  // The link makes slot 0 foreign, so the search moves on to slot 1. No semaphore exists there
  // yet, hence NULL; the create below then makes one under that slot's key.
  EXPECT_EQ(OpenMutex(0, 0, "Planted"), nullptr);
  HANDLE h = CreateMutex(nullptr, 0, "Planted");
  EXPECT_NE(h, nullptr);
  EXPECT_NE(access(target.c_str(), F_OK), 0);
  CloseHandle(h);
}

// Named objects against another local user, in the shared sticky folder.
class NamedObjectsUsers : public NamedObjects {
 protected:
  void SetUp() override {
    // Mode 01777 lets the second uid add files to the folder, while the sticky bit stops it from
    // removing the caller's. A skip or a failed ASSERT here keeps the test body from running.
    if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
    ASSERT_EQ(chmod(tl::paths::NamedObjectDir().c_str(), 01777), 0);
  }
};

// Another process of the caller's uid: answers what a zero-time-out wait on
// the name gives there.
uint32_t WaitInOtherProcessOfThisUser(const char* name) {
  // 9 stands for no handle and lies outside the wait results 0 to 2. A mutex taken here is given
  // back when the child ends, so the call leaves it free again.
  return static_cast<uint32_t>(tl::testing::RunInChild([name] {
    HANDLE h = CreateMutex(nullptr, 0, name);
    return h == nullptr ? 9 : static_cast<int>(WaitForSingleObject(h, 0));
  }));
}

TEST_F(NamedObjectsUsers, OtherUserCannotHoldOrReachTheCallersMutex) {
  HANDLE mine = CreateMutex(nullptr, 0, "MonitorMutex");
  ASSERT_NE(mine, nullptr);
  struct stat st {};
  ASSERT_EQ(lstat(KeyPath("MonitorMutex").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string root_key = KeyPath("MonitorMutex");
  {
    tl::testing::UserChild other(tl::testing::kOtherUid, [&] {
      // Its own "MonitorMutex", held for as long as it lives.
      HANDLE h = CreateMutex(nullptr, 1, "MonitorMutex");
      if (h == nullptr) return 1;
      // The caller's semaphore is out of reach, by name and by key.
      int id = SemIdOfFile(root_key);
      // semget with flags 0 asks for no access rights and may well find the id. What has to fail
      // is the take, which the 0600 mode of the set forbids to another uid.
      sembuf take{0, -1, IPC_NOWAIT};
      if (id >= 0 && semop(id, &take, 1) == 0) return 2;
      return 0;
    });
    ASSERT_TRUE(other.ready());
    // Succeeds although the other user holds a mutex of the same name, because the uid in the key
    // file's name gives each user a separate object.
    EXPECT_EQ(WaitForSingleObject(mine, 0), TL_WAIT_TAKEN);
    ReleaseMutex(mine);
    EXPECT_EQ(other.Finish(), 0);
  }
  // The caller's processes still share the name.
  ASSERT_EQ(WaitForSingleObject(mine, 0), TL_WAIT_TAKEN);
  EXPECT_EQ(WaitInOtherProcessOfThisUser("MonitorMutex"), TL_WAIT_TIMEOUT);
  ReleaseMutex(mine);
  EXPECT_EQ(WaitInOtherProcessOfThisUser("MonitorMutex"), TL_WAIT_TAKEN);
  CloseHandle(mine);
}

TEST_F(NamedObjectsUsers, SquattedKeyFileAndSemaphoreArePassedOver) {
  // The other user squats the caller's key file of one name with mode 000,
  // and a semaphore under the key of another name's key file.
  const std::string squatted_file = KeyPath("MonitorMutex");
  // The caller's own empty key file is laid first, so that its key exists for the other user to
  // squat. Mode 0600 is needed because ExamineSlot refuses a file with any permission for group or
  // others.
  root_.WriteFile("named/CardEvent." + std::to_string(geteuid()) + ".pip", "");
  ASSERT_EQ(chmod(KeyPath("CardEvent").c_str(), 0600), 0);
  const std::string squatted_key = KeyPath("CardEvent");
  ASSERT_EQ(tl::testing::RunAsUser(tl::testing::kOtherUid, [&] {
              int fd = open(squatted_file.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0);
              if (fd < 0) return 1;
              close(fd);
              // Mode 0666 would let the caller use this semaphore, so the test shows that
              // ownership decides and not mere access.
              return semget(KeyOfFile(squatted_key), 1, IPC_CREAT | IPC_EXCL | 0666) >= 0 ? 0
                                                                                              : 2;
            }),
            0);
  int squatted_semaphore = SemIdOf("CardEvent");
  ASSERT_GE(squatted_semaphore, 0);

  HANDLE mutex = CreateMutex(nullptr, 0, "MonitorMutex");
  // Create finds the other uid's semaphore under slot 0's key, writes one byte into that key file
  // to spoil it, and scans again. Slot 0 now has size 1 and is passed over, so the event lands in
  // slot 1.
  HANDLE event = CreateEvent(nullptr, 0, 0, "CardEvent");
  ASSERT_NE(mutex, nullptr);
  ASSERT_NE(event, nullptr);
  // Both work, and the caller's other processes reach the same objects.
  ASSERT_EQ(WaitForSingleObject(mutex, 0), TL_WAIT_TAKEN);
  EXPECT_EQ(WaitInOtherProcessOfThisUser("MonitorMutex"), TL_WAIT_TIMEOUT);
  ReleaseMutex(mutex);
  EXPECT_EQ(WaitInOtherProcessOfThisUser("MonitorMutex"), TL_WAIT_TAKEN);
  // Goes through OpenEvent in a new process, which must skip the spoiled slot by itself and arrive
  // at the same semaphore.
  auto wait_for_event_elsewhere = [] {
    return tl::testing::RunInChild([] {
      HANDLE h = OpenEvent(0, 0, "CardEvent");
      return h == nullptr ? 9 : static_cast<int>(WaitForSingleObject(h, 0));
    });
  };
  EXPECT_EQ(wait_for_event_elsewhere(), static_cast<int>(TL_WAIT_TIMEOUT));
  SetEvent(event);
  EXPECT_EQ(wait_for_event_elsewhere(), static_cast<int>(TL_WAIT_TAKEN));
  // The other user's semaphore was left alone.
  EXPECT_EQ(semctl(squatted_semaphore, 0, GETVAL), 0);
  CloseHandle(mutex);
  CloseHandle(event);
}

TEST_F(NamedObjects, WaitForMultipleObjects_DoesNothing) {
  HANDLE h = CreateMutex(nullptr, 0, "Multi");
  // The answer 0 is the same number as TL_WAIT_TIMEOUT, so the value check after it is what shows
  // that the free mutex was not taken.
  EXPECT_EQ(WaitForMultipleObjects(1, &h, 1, 0), 0u);
  EXPECT_EQ(ValueOf("Multi"), 1);
  CloseHandle(h);
}

}  // namespace
