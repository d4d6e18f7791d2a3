// Per-process cache of registry files (a table of 64 open files), their
// loading, and the write-back that merges this process's changes into the
// current file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reg_text.h"

namespace tl::registry {

inline constexpr int kMaxOpenFiles = 64;

// How one registry file is kept. Files larger than max_size are neither read
// nor written (every .reg file is untrusted input). The card file holds
// per-card settings that steer security: it lives in the user's own folder,
// and a card file that another user owns or may write is refused.
struct FilePolicy {
  mode_t mode;      // of the file, its temporary files and its lock file
  size_t max_size;
  bool own_only;    // read only when owned by the caller, writable by no other
};
inline constexpr FilePolicy kCardFilePolicy{0600, 1u << 20, true};
inline constexpr FilePolicy kOtherFilePolicy{0644, 16u << 20, false};

// How long a writer waits for another process's lock on a file.
inline constexpr int kLockDeadlineMs = 5000;

// One change of this process, replayed onto the current file at write-back.
struct Change {
  enum class Kind { kAddSection, kDeleteSection, kSetValue, kDeleteValue };
  Kind kind;
  std::string section;
  std::string name;
  std::optional<std::string> text;
};

// A cached file. Changes go through the methods below so that each one is
// both applied to the copy and kept until it has been written.
class CachedFile {
 public:
  // A copy in memory only stands for a card file that cannot be had (the
  // user's folder refused): it takes changes as any copy, writes nothing and
  // lives as long as the process.
  enum class Backing { kFile, kMemoryOnly };

  CachedFile(std::string path, FilePolicy policy, Profile profile, Backing backing = Backing::kFile)
      : path_(std::move(path)), policy_(policy), profile_(std::move(profile)), backing_(backing) {}

  const std::string& path() const { return path_; }
  const Profile& profile() const { return profile_; }
  bool memory_only() const { return backing_ == Backing::kMemoryOnly; }
  bool has_unwritten_changes() const { return !pending_.empty(); }

  [[nodiscard]] Status AddSection(std::string_view name);
  [[nodiscard]] Status DeleteSection(std::string_view name);
  [[nodiscard]] Status SetValue(std::string_view section, std::string_view name,
                                std::optional<std::string> text);
  [[nodiscard]] Status DeleteValue(std::string_view section, std::string_view name);

  // Under a lock on "<file>.lock": re-reads the file, replays the unwritten
  // changes in order, writes a temporary file in the same folder with the
  // policy's mode and renames it over the file. kCannotWrite on failure
  // (the changes stay unwritten), also when the lock is not had within its
  // deadline. Nothing to write, or a copy in memory only, answers kOk at
  // once.
  [[nodiscard]] Status WriteBack();

 private:
  Status Apply(Change change);

  std::string path_;
  FilePolicy policy_;
  Profile profile_;
  Backing backing_;
  std::vector<Change> pending_;
};

// Reads a whole file (regular files only, at most the policy's max_size
// bytes; with own_only, only a file that the caller owns and that neither
// group nor others may write). With Links::kRefuse a symbolic link or a
// file with more than one link is refused (one with none, replaced since it
// was opened, is read). kCannotOpen (errno kept),
// kCannotRead (also a refused file).
enum class Links { kRefuse, kFollow };
[[nodiscard]] Status ReadWholeFile(const std::string& path, std::string& out, FilePolicy policy,
                                   Links links = Links::kRefuse);

// The checks of ReadWholeFile on an open file.
bool FileAcceptable(const struct stat& st, FilePolicy policy, Links links);

// Replaces `path` by a file holding `content` with exactly `mode`: a
// temporary file that this call creates in the same folder, renamed over it.
// The caller holds the file's lock.
[[nodiscard]] bool ReplaceFile(const std::string& path, std::string_view content, mode_t mode);

// An fcntl write lock (an open-file-description lock) on "<path>.lock",
// held while the object lives. A missing lock file is created with exactly
// `mode`; an existing one is used as it is (never chmod'ed: anyone may have
// made it) unless it is not a regular file or has more than one link.
// Another process's lock is waited for at most kLockDeadlineMs.
class FileLock {
 public:
  FileLock(const std::string& path, mode_t mode);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// The table of open files. Callers serialise access (the API holds one
// process-wide mutex across each call).
//
// Open: the index of the cached file, loading it on first use. Answers -1
// with kOk when the file cannot be opened or read, a parse code when it does
// not parse (nothing is cached then). When all 64 entries are used, a copy
// without unwritten changes is given up (never one in memory only);
// kTableFull when none is.
[[nodiscard]] Status OpenCachedFile(const std::string& path, FilePolicy policy, int& index);
// The copy in memory only that stands for the file at `path`, made from
// `initial` on first use; the file itself is never touched. kTableFull as
// above.
[[nodiscard]] Status OpenMemoryOnlyFile(const std::string& path, FilePolicy policy, const Profile& initial,
                                        int& index);
CachedFile* CachedFileAt(int index);
// Forgets a copy, to be read again from its file; a copy in memory only is
// the one place of its values and stays.
void DropCachedFile(int index);
void DropAllCachedFiles();

}  // namespace tl::registry
