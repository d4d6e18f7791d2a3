#include "reg_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace tl::registry {
namespace {

std::array<std::unique_ptr<CachedFile>, kMaxOpenFiles> g_table;

bool WriteAll(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    content.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Replay(const Change& change, Profile& profile) {
  switch (change.kind) {
    case Change::Kind::kAddSection:
      if (profile.FindSection(change.section) < 0) (void)profile.AddSection(change.section);
      break;
    case Change::Kind::kDeleteSection:
      (void)profile.DeleteSection(change.section);
      break;
    case Change::Kind::kSetValue:
      (void)profile.SetValue(change.section, change.name, change.text);
      break;
    case Change::Kind::kDeleteValue:
      (void)profile.DeleteValue(change.section, change.name);
      break;
  }
}

}  // namespace

bool FileAcceptable(const struct stat& st, FilePolicy policy, Links links) {
  // No link left is a file replaced (or removed) after it was opened: a
  // whole earlier version, read as it is.
  if (!S_ISREG(st.st_mode) || (links == Links::kRefuse && st.st_nlink > 1)) return false;
  if (st.st_size < 0 || static_cast<size_t>(st.st_size) > policy.max_size) return false;
  return !policy.own_only || (st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0);
}

Status ReadWholeFile(const std::string& path, std::string& out, FilePolicy policy, Links links) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::kRefuse ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return Status::kCannotOpen;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !FileAcceptable(st, policy, links)) {
    ::close(fd);
    return Status::kCannotRead;
  }
  out.assign(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return Status::kCannotRead;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  ::close(fd);
  return Status::kOk;
}

// mkstemp creates with O_CREAT | O_EXCL, so the descriptor is a file this
// call made; its mode is set on that descriptor, whatever the umask.
bool ReplaceFile(const std::string& path, std::string_view content, mode_t mode) {
  std::string temp = path + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, content) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

namespace {

// Opens an existing lock file, or creates it with exactly `mode`.
int OpenLockFile(const std::string& lock_path, mode_t mode) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd >= 0) return fd;
    if (errno != ENOENT) return -1;
    fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) {
      if (::fchmod(fd, mode) == 0) return fd;
      ::close(fd);
      return -1;
    }
    if (errno != EEXIST) return -1;  // another process made it first: open that one
  }
  return -1;
}

}  // namespace

namespace {

// Open-file-description locks: the lock belongs to the open file, so a
// helper thread can wait for it on a duplicate of the caller's descriptor.
struct flock WholeFile(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

// A blocking wait for the lock, run in a helper thread so that the caller
// can give up at its deadline. A helper given up on keeps waiting and drops
// the lock as soon as it has it.
struct LockWait {
  std::mutex mutex;
  std::condition_variable done;
  enum class State { kWaiting, kHeld, kFailed, kGivenUp } state = State::kWaiting;
};

// Helpers still waiting for a lock that their caller gave up on. While one
// is, later callers only poll: a lock held for ever costs no more threads.
std::atomic<int> g_given_up_helpers{0};

void HelperWait(int fd, std::shared_ptr<LockWait> wait) {
  struct flock lock = WholeFile(F_WRLCK);
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLKW, &lock);
  } while (rc != 0 && errno == EINTR);
  std::lock_guard guard(wait->mutex);
  if (wait->state == LockWait::State::kGivenUp) {
    if (rc == 0) {
      struct flock unlock = WholeFile(F_UNLCK);
      (void)::fcntl(fd, F_OFD_SETLK, &unlock);
    }
    --g_given_up_helpers;
  } else {
    wait->state = rc == 0 ? LockWait::State::kHeld : LockWait::State::kFailed;
    wait->done.notify_one();
  }
  ::close(fd);
}

bool PollForLock(int fd, std::chrono::steady_clock::time_point deadline) {
  struct flock lock = WholeFile(F_WRLCK);
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EINTR && errno != EACCES && errno != EAGAIN) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
}

bool LockWithDeadline(int fd) {
  struct flock lock = WholeFile(F_WRLCK);
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
  if (errno != EINTR && errno != EACCES && errno != EAGAIN) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockDeadlineMs);
  if (g_given_up_helpers.load() > 0) return PollForLock(fd, deadline);
  int helper_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (helper_fd < 0) return PollForLock(fd, deadline);
  auto wait = std::make_shared<LockWait>();
  try {
    std::thread(HelperWait, helper_fd, wait).detach();
  } catch (const std::system_error&) {
    ::close(helper_fd);
    return PollForLock(fd, deadline);
  }
  std::unique_lock guard(wait->mutex);
  if (!wait->done.wait_until(guard, deadline,
                             [&] { return wait->state != LockWait::State::kWaiting; })) {
    wait->state = LockWait::State::kGivenUp;
    ++g_given_up_helpers;
    return false;
  }
  return wait->state == LockWait::State::kHeld;
}

}  // namespace

FileLock::FileLock(const std::string& path, mode_t mode) {
  fd_ = OpenLockFile(path + ".lock", mode);
  if (fd_ < 0) return;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return;
  held_ = LockWithDeadline(fd_);
}

FileLock::~FileLock() {
  if (fd_ < 0) return;
  // Released explicitly: a child forked meanwhile holds a copy of the
  // descriptor, and the lock belongs to the open file, not to this process.
  if (held_) {
    struct flock unlock = WholeFile(F_UNLCK);
    (void)::fcntl(fd_, F_OFD_SETLK, &unlock);
  }
  ::close(fd_);
}

// Each change is copied before it is applied: the names may point into the
// very slots the change clears.
Status CachedFile::Apply(Change change) {
  Status s = Status::kOk;
  switch (change.kind) {
    case Change::Kind::kAddSection:
      s = profile_.AddSection(change.section);
      break;
    case Change::Kind::kDeleteSection:
      s = profile_.DeleteSection(change.section);
      break;
    case Change::Kind::kSetValue:
      s = profile_.SetValue(change.section, change.name, change.text);
      break;
    case Change::Kind::kDeleteValue:
      s = profile_.DeleteValue(change.section, change.name);
      break;
  }
  if (s == Status::kOk) pending_.push_back(std::move(change));
  return s;
}

Status CachedFile::AddSection(std::string_view name) {
  return Apply({Change::Kind::kAddSection, std::string(name), {}, {}});
}

Status CachedFile::DeleteSection(std::string_view name) {
  return Apply({Change::Kind::kDeleteSection, std::string(name), {}, {}});
}

Status CachedFile::SetValue(std::string_view section, std::string_view name,
                            std::optional<std::string> text) {
  return Apply({Change::Kind::kSetValue, std::string(section), std::string(name), std::move(text)});
}

Status CachedFile::DeleteValue(std::string_view section, std::string_view name) {
  return Apply({Change::Kind::kDeleteValue, std::string(section), std::string(name), {}});
}

Status CachedFile::WriteBack() {
  if (memory_only()) pending_.clear();
  if (pending_.empty()) return Status::kOk;
  FileLock lock(path_, policy_.mode);
  if (!lock.held()) return Status::kCannotWrite;

  // Start from the file as it is now, so that other processes' changes stay.
  Profile merged;
  std::string current;
  Status read = ReadWholeFile(path_, current, policy_);
  if (read == Status::kOk) {
    if (ParseRegText(current, merged) == Status::kOk) {
      for (const Change& change : pending_) Replay(change, merged);
    } else {
      merged = profile_;  // an unreadable file holds nothing worth keeping
    }
  } else if (read == Status::kCannotOpen && errno == ENOENT) {
    for (const Change& change : pending_) Replay(change, merged);
  } else {
    return Status::kCannotWrite;
  }
  std::string text = FormatRegText(merged);
  // A file that no reader would load again is not written.
  if (text.size() > policy_.max_size) return Status::kCannotWrite;
  if (!ReplaceFile(path_, text, policy_.mode)) return Status::kCannotWrite;
  pending_.clear();
  return Status::kOk;
}

namespace {

// A free entry of the table, or one whose copy can be read again from its
// file; -1 when there is none.
int FreeEntry() {
  for (int i = 0; i < kMaxOpenFiles; ++i)
    if (!g_table[i]) return i;
  // A full table gives up a copy that holds nothing unwritten (a process
  // that moves between install roots, as tests do, touches many files).
  for (int i = 0; i < kMaxOpenFiles; ++i)
    if (!g_table[i]->memory_only() && !g_table[i]->has_unwritten_changes()) return i;
  return -1;
}

int FindEntry(const std::string& path, CachedFile::Backing backing) {
  const bool memory = backing == CachedFile::Backing::kMemoryOnly;
  for (int i = 0; i < kMaxOpenFiles; ++i)
    if (g_table[i] && g_table[i]->memory_only() == memory && g_table[i]->path() == path) return i;
  return -1;
}

}  // namespace

Status OpenCachedFile(const std::string& path, FilePolicy policy, int& index) {
  index = FindEntry(path, CachedFile::Backing::kFile);
  if (index >= 0) return Status::kOk;
  const int free_entry = FreeEntry();
  if (free_entry < 0) return Status::kTableFull;

  std::string text;
  // A missing, unreadable or empty file is not loaded.
  if (ReadWholeFile(path, text, policy) != Status::kOk || text.empty()) return Status::kOk;
  Profile profile;
  Status parsed = ParseRegText(text, profile);
  if (parsed != Status::kOk) return parsed;
  g_table[free_entry] = std::make_unique<CachedFile>(path, policy, std::move(profile));  // replaces any evicted copy
  index = free_entry;
  return Status::kOk;
}

Status OpenMemoryOnlyFile(const std::string& path, FilePolicy policy, const Profile& initial, int& index) {
  index = FindEntry(path, CachedFile::Backing::kMemoryOnly);
  if (index >= 0) return Status::kOk;
  const int free_entry = FreeEntry();
  if (free_entry < 0) return Status::kTableFull;
  g_table[free_entry] = std::make_unique<CachedFile>(path, policy, initial, CachedFile::Backing::kMemoryOnly);
  index = free_entry;
  return Status::kOk;
}

CachedFile* CachedFileAt(int index) {
  if (index < 0 || index >= kMaxOpenFiles) return nullptr;
  return g_table[index].get();
}

void DropCachedFile(int index) {
  if (index >= 0 && index < kMaxOpenFiles && g_table[index] && !g_table[index]->memory_only())
    g_table[index].reset();
}

void DropAllCachedFiles() {
  for (auto& entry : g_table) entry.reset();
}

}  // namespace tl::registry
