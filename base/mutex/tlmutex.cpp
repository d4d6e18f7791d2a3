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

#include "tl/paths.h"

namespace {

constexpr size_t kMaxKeyPath = 1024;  // with the terminator
constexpr int kProjectId = 1;
constexpr uint32_t kRoundMs = 50;

struct NamedObject {
  int semId;
  char* name;
};

// Opens the key file, creating it when missing. An existing file is opened
// without O_CREAT: with fs.protected_regular a create-open of another user's
// file in a sticky folder is refused.
int OpenKeyFile(const std::string& path) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = open(path.c_str(), kFlags);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The semaphore key of a name: ftok(<folder>/<name>.pip, 1). The key file is
// created when missing. It is opened without following a symbolic link (the
// folder is shared and world-writable) and the key is computed from that
// open file, exactly as glibc's ftok does from the path, so nobody can swap
// the file between the check and the key.
bool KeyOf(const char* name, key_t* key) {
  if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr) return false;
  std::string path = tl::paths::NamedObjectDir();
  path += '/';
  path += name;
  path += ".pip";
  if (path.size() + 1 > kMaxKeyPath) return false;

  int fd = OpenKeyFile(path);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  if (!ok) return false;
  *key = static_cast<key_t>((st.st_ino & 0xffff) | ((st.st_dev & 0xff) << 16) |
                            ((static_cast<unsigned>(kProjectId) & 0xffu) << 24));
  return true;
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
HANDLE Create(const char* name, bool startFree, bool startHeldByCaller) {
  key_t key;
  if (!KeyOf(name, &key)) return nullptr;
  int semId = semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
  if (semId >= 0) {
    if (startFree) {
      sembuf up{0, 1, 0};
      SemOp(semId, &up, 1);
    } else if (startHeldByCaller) {
      sembuf take[2] = {{0, 1, 0}, {0, -1, SEM_UNDO}};
      SemOp(semId, take, 2);
    }
  } else if (errno == EEXIST) {
    semId = semget(key, 1, 0666);
  }
  if (semId < 0) return nullptr;
  return MakeHandle(semId, name);
}

HANDLE Open(const char* name) {
  key_t key;
  if (!KeyOf(name, &key)) return nullptr;
  int semId = semget(key, 1, 0);
  if (semId < 0) return nullptr;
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
