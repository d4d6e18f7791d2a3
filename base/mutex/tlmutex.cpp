#include "tlmutex.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/select.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "named_key.h"
#include "tl/paths.h"

namespace {

constexpr size_t kMaxKeyPath = 1024;  // with the terminator
constexpr uint32_t kRoundMs = 50;

struct NamedObject {
  int semId;
  char* name;
};

// Named objects are per user: the key files and semaphores of a name belong
// to the calling (effective) uid, mode 0600, and one that another uid owns
// is never used. The folder is shared by every user, who can squat any name
// in it, so a name has a few slots, "<name>.<uid>.pip" then
// "<name>.<uid>.<n>.pip"; every process of the user takes the lowest slot
// whose key file it owns and that is not marked spoiled (a key file with
// content: its semaphore key was squatted). Key files are never removed, so
// the user's processes always agree on the slot.
constexpr int kSlots = 8;

std::string SlotPath(const std::string& base, int slot) {
  std::string path = base + '.' + std::to_string(geteuid());
  if (slot > 0) path += '.' + std::to_string(slot);
  return path + ".pip";
}

// The state of a semaphore set; false when it cannot be read.
bool StatSemaphore(int semId, semid_ds* ds) {
  union {
    int val;
    semid_ds* buf;
  } arg{};
  arg.buf = ds;
  return semctl(semId, 0, IPC_STAT, arg) == 0;
}

// A semaphore set is the caller's when this uid made and owns it.
bool OwnSemaphore(int semId) {
  semid_ds ds {};
  if (!StatSemaphore(semId, &ds)) return false;
  uid_t me = geteuid();
  return ds.sem_perm.uid == me && ds.sem_perm.cuid == me && (ds.sem_perm.mode & 077) == 0;
}

// Marks a slot's key file spoiled: its key has a semaphore of another uid.
void Spoil(int fd) { (void)!write(fd, "x", 1); }

// The last change of a semaphore set (its creation, or a SETVAL since), in
// seconds; -1 when it cannot be read.
time_t SemaphoreChanged(int semId) {
  semid_ds ds {};
  return StatSemaphore(semId, &ds) ? ds.sem_ctime : -1;
}

// A key file this process has just made names no object yet: a semaphore
// under its key last changed before the file was made outlived an earlier
// key file with the same inode (key files can be cleaned away) and would
// hand over that object's state. The caller's own is removed; another uid's
// spoils the new slot. One made since is another process's that found the
// new key file first and may hold it already: it stays.
void DropStaleSemaphore(int fd) {
  struct statx stx {};
  if (!tl::mutex::KeyFileStat(fd, &stx)) return;
  int stale = semget(tl::mutex::NamedObjectKey(stx), 1, 0);
  if (stale < 0) {
    if (errno == EACCES) Spoil(fd);
    return;
  }
  if (!OwnSemaphore(stale)) {
    Spoil(fd);
    return;
  }
  const time_t made = (stx.stx_mask & STATX_BTIME) != 0 ? stx.stx_btime.tv_sec : stx.stx_ctime.tv_sec;
  const time_t changed = SemaphoreChanged(stale);
  if (changed >= 0 && changed < made) (void)semctl(stale, 0, IPC_RMID);
}

enum class SlotState { kMissing, kForeign, kUsable };

SlotState ExamineSlot(const std::string& path, int* fd_out, key_t* key) {
  int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? SlotState::kMissing : SlotState::kForeign;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      st.st_nlink != 1 || (st.st_mode & 077) != 0 || st.st_size != 0) {
    close(fd);
    return SlotState::kForeign;
  }
  struct statx stx {};
  if (!tl::mutex::KeyFileStat(fd, &stx)) {
    close(fd);
    return SlotState::kForeign;
  }
  *fd_out = fd;
  *key = tl::mutex::NamedObjectKey(stx);
  return SlotState::kUsable;
}

// Finds the name's slot and answers its semaphore key, with the key file
// open (for Spoil) in *fd; creates the first missing slot's key file when no
// slot is usable yet. The key is computed from the open file
// (NamedObjectKey), so nobody can swap the file between the check and the
// key.
bool FindSlot(const std::string& base, key_t* key, int* fd) {
  for (int round = 0; round < 3; ++round) {
    int missing = -1;
    for (int slot = 0; slot < kSlots; ++slot) {
      switch (ExamineSlot(SlotPath(base, slot), fd, key)) {
        case SlotState::kUsable:
          return true;
        case SlotState::kMissing:
          if (missing < 0) missing = slot;
          break;
        case SlotState::kForeign:
          break;
      }
    }
    if (missing < 0) return false;
    int made = open(SlotPath(base, missing).c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (made < 0 && errno != EEXIST) return false;
    if (made >= 0) {
      (void)fchmod(made, 0600);
      DropStaleSemaphore(made);
      close(made);
    }
    // Scan again: another process may have made a lower slot meanwhile.
  }
  return false;
}

// The name's base path "<folder>/<name>"; the Part's limit of 1024 bytes
// applies to "<folder>/<name>.pip".
bool BasePath(const char* name, std::string* base) {
  if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr) return false;
  *base = tl::paths::NamedObjectDir();
  *base += '/';
  *base += name;
  return base->size() + 4 + 1 <= kMaxKeyPath;
}

HANDLE MakeHandle(int semId, const char* name) {
  auto* object = static_cast<NamedObject*>(std::malloc(sizeof(NamedObject)));
  if (object == nullptr) return nullptr;
  object->name = strdup(name);
  if (object->name == nullptr) {
    std::free(object);
    return nullptr;
  }
  object->semId = semId;
  return object;
}

int SemOp(int semId, sembuf* ops, size_t count) {
  int rc;
  do {
    rc = semop(semId, ops, count);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Opens the semaphore of the name, creating it when missing. A semaphore
// created here starts at 0 (Linux zero-fills a new set) and is then brought
// to its initial state; `held` leaves it at 0 but records an undo of +1 for
// this process, so the creator that dies while holding it gives it back.
// A semaphore of another uid under the slot's key spoils the slot.
HANDLE Create(const char* name, bool startFree, bool startHeldByCaller) {
  std::string base;
  if (!BasePath(name, &base)) return nullptr;
  for (int attempt = 0; attempt < kSlots; ++attempt) {
    key_t key;
    int fd = -1;
    if (!FindSlot(base, &key, &fd)) return nullptr;
    int semId = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
    if (semId >= 0) {
      close(fd);
      if (startFree) {
        sembuf up{0, 1, 0};
        SemOp(semId, &up, 1);
      } else if (startHeldByCaller) {
        sembuf take[2] = {{0, 1, 0}, {0, -1, SEM_UNDO}};
        SemOp(semId, take, 2);
      }
      return MakeHandle(semId, name);
    }
    bool foreign = false;
    if (errno == EEXIST) {
      semId = semget(key, 1, 0);
      foreign = semId < 0 ? errno == EACCES : !OwnSemaphore(semId);
    }
    if (semId >= 0 && !foreign) {
      close(fd);
      return MakeHandle(semId, name);
    }
    if (foreign) Spoil(fd);
    close(fd);
    if (!foreign) return nullptr;
  }
  return nullptr;
}

HANDLE Open(const char* name) {
  std::string base;
  if (!BasePath(name, &base)) return nullptr;
  key_t key;
  int fd = -1;
  if (!FindSlot(base, &key, &fd)) return nullptr;
  close(fd);
  int semId = semget(key, 1, 0);
  if (semId < 0 || !OwnSemaphore(semId)) return nullptr;
  return MakeHandle(semId, name);
}

void SetValue(HANDLE handle, int value) {
  if (handle == nullptr) return;
  semctl(static_cast<NamedObject*>(handle)->semId, 0, SETVAL, value);
}

void SleepOneRound() {
  timeval tv{0, static_cast<suseconds_t>(kRoundMs) * 1000};
  select(0, nullptr, nullptr, nullptr, &tv);
}

}  // namespace

extern "C" {

HANDLE CreateMutex(void*, int initialOwner, const char* name) {
  return Create(name, initialOwner == 0, initialOwner != 0);
}

HANDLE OpenMutex(uint32_t, int, const char* name) { return Open(name); }

int ReleaseMutex(HANDLE handle) {
  if (handle == nullptr) return 0;
  // One atomic operation: add 1 only while the value is 0, so releasing a
  // mutex that nobody holds leaves it at 1.
  sembuf release[2] = {{0, 0, IPC_NOWAIT}, {0, 1, SEM_UNDO}};
  SemOp(static_cast<NamedObject*>(handle)->semId, release, 2);
  return 0;
}

HANDLE CreateEvent(void*, int, int initialState, const char* name) {
  return Create(name, initialState != 0, false);
}

HANDLE OpenEvent(uint32_t, int, const char* name) { return Open(name); }

int SetEvent(HANDLE handle) {
  SetValue(handle, 1);
  return 0;
}

int ResetEvent(HANDLE handle) {
  SetValue(handle, 0);
  return 0;
}

uint32_t WaitForSingleObject(HANDLE handle, uint32_t timeoutMs) {
  if (handle == nullptr) return TL_WAIT_FAILED;
  int semId = static_cast<NamedObject*>(handle)->semId;
  uint64_t spentMs = 0;
  for (;;) {
    sembuf take{0, -1, IPC_NOWAIT | SEM_UNDO};
    if (SemOp(semId, &take, 1) == 0) return TL_WAIT_TAKEN;
    if (errno != EAGAIN) return TL_WAIT_FAILED;
    if (spentMs >= timeoutMs) return TL_WAIT_TIMEOUT;
    SleepOneRound();
    spentMs += kRoundMs;
  }
}

uint32_t WaitForMultipleObjects(uint32_t, const HANDLE*, int, uint32_t) { return 0; }

int CloseHandle(HANDLE handle) {
  if (handle == nullptr) return 0;
  auto* object = static_cast<NamedObject*>(handle);
  std::free(object->name);
  std::free(object);
  return 0;
}

}  // extern "C"
