/*
 * Gives each TempRoot a folder tree, ends it by the test's outcome, and runs code in child
 * processes that answer with an exit status. Alone in the process, TempRoot makes a new folder and
 * switches the roots to it; beside other threads it borrows the process root, and the destructor
 * undoes whichever was done. After a failure KeepTree moves the tree away and a line on stderr
 * names the new place, which KeptRootNamedIn finds again in the output RunChildTest collects.
 * ReachableCopy asks the loader for a program's libraries and copies those of the build tree
 * beside it.
 */
#include "tl/test_support.h"

#include "named_key.h"
#include "process_env.h"

#include <dirent.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <fcntl.h>
#include <grp.h>
#include <ftw.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tl::testing {
namespace {

// Makes each missing folder along path; one that exists is accepted. Empty pieces only matter at
// the start: "/a//b" makes "/a", then "/a/b", while "a/b" stays relative.
void MakeDirs(const std::string& path) {
  std::string partial;
  std::stringstream parts(path);
  std::string piece;
  while (std::getline(parts, piece, '/')) {
    if (piece.empty()) {
      partial = partial.empty() ? "/" : partial;
      continue;
    }
    if (!partial.empty() && partial.back() != '/') partial += '/';
    partial += piece;
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
      throw std::runtime_error("mkdir " + partial);
  }
}

// TempRoot's line for a kept root, before the folder.
constexpr char kKeptLine[] = "TempRoot: the failed test's root is kept in ";

// Answers 0 even when an entry cannot be removed, since another value would end nftw's walk and
// leave the rest of the tree.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

}  // namespace

TempRoot::TempRoot() {
  SetProcessRoots();
  if (AloneInProcess(std::chrono::milliseconds(0))) {
    char pattern[] = "/tmp/tlXXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    switched_ = SwitchRoots(root_);
  } else if (TakeProcessRoot(&root_)) {
    // Tells the destructor to give the root back instead of restoring switched_, which stays unset
    // on this path.
    process_root_ = true;
    // Made again after the last TempRoot took it away; never another
    // user's folder or a link.
    struct stat info;
    // EEXIST passes because the folder may still be there; lstat then judges what is there without
    // following a link.
    if ((mkdir(root_.c_str(), 0755) != 0 && errno != EEXIST) || lstat(root_.c_str(), &info) != 0 ||
        !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
      // No destructor runs for a constructor that throws, so without this the process root would
      // stay taken and later TempRoots could not have it.
      GiveBackProcessRoot();
      throw std::runtime_error("TempRoot: " + root_ + " is not a folder of this user");
    }
  } else {
    throw std::logic_error(
        "TempRoot: other threads run, and the process root is in use or no longer named by the roots; "
        "make this TempRoot before threads start");
  }
  // mkdtemp makes a folder of mode 0700 and the umask can narrow mkdir's mode; chmod sets the
  // exact bits, so that other users can enter.
  chmod(root_.c_str(), 0755);
  for (const char* sub : {"lib", "bin", "reg", "run", "docs", "named", "ini", "etc"})
    MakeDirs(root_ + "/" + sub);
  // Any user may create files in run, but the sticky bit lets an ordinary user remove only their
  // own.
  chmod((root_ + "/run").c_str(), 01777);
  // Unlike in MakeDirs, a folder that exists is an error: user must be new for this TempRoot.
  if (mkdir((root_ + "/user").c_str(), 0700) != 0) throw std::runtime_error("mkdir user");
  chmod((root_ + "/user").c_str(), 0700);
}

TempRoot::~TempRoot() {
  // The semaphores behind the root's named objects go with it: a key file
  // made later on a reused inode must not meet one of them.
  const std::string named = root_ + "/named";
  // Comes before the tree is moved or removed, because each semaphore's key is computed from its
  // key file's statx.
  if (DIR* d = opendir(named.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string file = e->d_name;
      if (file.size() <= 4 || file.compare(file.size() - 4, 4, ".pip") != 0) continue;
      struct statx stx {};
      if (!tl::mutex::KeyFileStat((named + "/" + file).c_str(), &stx)) continue;
      // Without IPC_CREAT this only looks up: a key file that never got a semaphore answers -1 and
      // is passed over.
      const int id = semget(tl::mutex::NamedObjectKey(stx), 1, 0);
      if (id >= 0) semctl(id, 0, IPC_RMID);
    }
    closedir(d);
  }
  // A failed test's root is the evidence of what went wrong: it is kept.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // Counts failures reported up to now; one added after this TempRoot is gone does not keep its
  // folder. Outside a running test there is no test info, and the tree is removed.
  if (test != nullptr && ::testing::Test::HasFailure()) {
    const std::string kept = KeepTree(root_, std::string(test->test_suite_name()) + "." + test->name());
    if (kept.empty())
      std::fprintf(stderr, "TempRoot: could not keep the failed test's root %s\n", root_.c_str());
    else
      std::fprintf(stderr, "%s%s\n", kKeptLine, kept.c_str());
    std::fflush(stderr);
    // KeepTree answers empty only before it has touched the tree, so everything still lies at
    // root_.
    if (kept.empty()) RemoveTree(root_);
  } else {
    RemoveTree(root_);
  }
  // The roots as before; while other threads run they stay as they are
  // (the next TempRoot made alone points them anew).
  if (process_root_)
    GiveBackProcessRoot();
  else if (AloneInProcess(std::chrono::seconds(2)))
    RestoreRoots(switched_);
}

void TempRoot::WriteFile(const std::string& relative, const std::string& content) const {
  std::string full = Path(relative);
  auto slash = full.rfind('/');
  MakeDirs(full.substr(0, slash));
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("write " + full);
}

// A file that is missing or cannot be opened reads as an empty string, the same as an empty file.
std::string TempRoot::ReadFile(const std::string& relative) const {
  std::ifstream in(Path(relative), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

// The build tree above this program (the folder holding CMakeCache.txt),
// empty outside one. Plain system calls: tests that replace the allocator
// call BuiltFile too, and std::filesystem frees memory the library's own
// allocator gave.
const std::string& BuildTree() {
  static const std::string tree = [] {
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    // Goes up one folder at a time and the nearest match wins: for /b/testing/prog it tries
    // /b/testing, then /b. It stops at the leading slash, so "/" itself is not tried.
    for (size_t slash = dir.rfind('/'); slash != std::string::npos && slash > 0; slash = dir.rfind('/')) {
      dir.resize(slash);
      struct stat info;
      if (::stat((dir + "/CMakeCache.txt").c_str(), &info) == 0) return dir;
    }
    return std::string();
  }();
  return tree;
}

}  // namespace

// The log path lies inside the root, so a failed test's trace is kept along with the rest of its
// tree.
void TempRoot::EnableTrace() const {
  MakeDirs(Path("trace"));
  WriteFile("etc/morvatrace.cfg",
            "[DEFAULT]\nENABLETRACES=ON\nDEBUGLEVEL=ALL\nLOGFILENAME=" + Path("trace/tolvane.log") + "\n");
}

const char* BuiltFile(const char* relative) {
  const std::string& tree = BuildTree();
  if (tree.empty()) {
    std::fprintf(stderr, "BuiltFile(%s): this program lies in no build tree\n", relative);
    std::abort();
  }
  static std::mutex mu;
  // Owns the strings behind the returned pointers. A set's elements do not move when others are
  // inserted, so a pointer stays valid, and the same name answers the same pointer.
  static std::set<std::string> files;
  std::lock_guard<std::mutex> hold(mu);
  return files.insert(tree + "/" + relative).first->c_str();
}

std::string KeptRootsFolder() {
  // Only an absolute path is taken; a relative or empty value falls through to failed-roots in the
  // build tree, or in /tmp outside one.
  if (const char* chosen = getenv("TL_KEPT_ROOTS"); chosen != nullptr && chosen[0] == '/') return chosen;
  const std::string& tree = BuildTree();
  return (tree.empty() ? std::string("/tmp") : tree) + "/failed-roots";
}

std::string KeptRootNamedIn(const std::string& output) {
  const size_t at = output.find(kKeptLine);
  if (at == std::string::npos) return "";
  // sizeof counts the closing null character, hence the 1 taken off.
  const size_t from = at + sizeof kKeptLine - 1;
  // If no newline follows, find answers npos and the length is still larger than what is left, so
  // substr takes the rest of the output.
  return output.substr(from, output.find('\n', from) - from);
}

// Runs this same program again with only the filtered test. run.status is set only when the child
// exits by itself; when it cannot start or dies by a signal, it keeps its initial value.
ChildTestRun RunChildTest(const std::string& filter, const std::vector<std::string>& env,
                          const std::string& outputFile) {
  ChildTestRun run;
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return run;
  std::string program = self;
  std::string filterArg = "--gtest_filter=" + filter;
  char* argv[] = {program.data(), filterArg.data(), nullptr};
  std::vector<std::string> all = env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The name keeps its '=', so a caller's TL_AB=1 does not hide an inherited TL_A=2. Where the
    // names are equal the caller's entry wins and the inherited one is dropped.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    if (std::none_of(env.begin(), env.end(), [&](const std::string& mine) { return mine.rfind(name, 0) == 0; }))
      all.push_back(entry);
  }
  std::vector<char*> envp;
  // The pointers are taken once all is complete, since a later push_back could move the strings
  // they point into.
  for (std::string& entry : all) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Both streams share one open file and so one offset; their lines follow each other instead of
  // overwriting.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (rc == 0) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  }
  std::ifstream in(outputFile, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  run.output = text.str();
  return run;
}

std::string KeepTree(const std::string& path, const std::string& name) {
  namespace fs = std::filesystem;
  const std::string folder = KeptRootsFolder();
  // TempRoot's destructor calls this function, and an exception leaving a destructor would end the
  // program; MakeDirs' failure therefore becomes an empty answer.
  try {
    MakeDirs(folder);
  } catch (const std::exception&) {
    return "";
  }
  std::string safe;
  // A parameterized test's name holds a slash, which would otherwise name a subfolder:
  // "Suite.Name/with odd*chars" becomes "Suite.Name_with_odd_chars". The cut at 160 leaves room
  // for the suffix within the usual limit of 255 bytes.
  for (char c : name.substr(0, 160)) safe += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? c : '_';
  std::string pattern = folder + "/" + safe + ".XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return "";
  const std::string kept = pattern;
  // The empty folder is replaced by the tree itself when both lie on one
  // file system; else the tree is copied.
  if (::rename(path.c_str(), kept.c_str()) == 0) return kept;
  std::error_code error;
  // The walk meets a folder before its contents, so the parent of each copy has been dealt with
  // first.
  for (fs::recursive_directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    const fs::path to = fs::path(kept) / it->path().lexically_relative(path);
    // Looks at the entry itself, not at what a link points to, so links are copied as links.
    const fs::file_status status = it->symlink_status(error);
    if (error) break;
    if (fs::is_directory(status)) {
      fs::create_directory(to, error);
    } else if (fs::is_regular_file(status)) {
      fs::copy_file(it->path(), to, error);
    } else if (fs::is_symlink(status)) {
      fs::copy_symlink(it->path(), to, error);
    }
    error.clear();  // one file that cannot be copied loses only itself
  }
  RemoveTree(path);
  return kept;
}

namespace {

// A shared object the loader would load: the name it looks for and the
// path it found it at.
struct LoadedObject {
  std::string name, path;
};

// The shared objects the loader would load for program, as it lists them
// when asked to trace instead of run: "\tname => /path (0x...)". Empty, with
// the reason in *why, when the listing run fails or names an object not
// found.
std::optional<std::vector<LoadedObject>> LoadedObjects(const std::string& program, std::string* why) {
  // This is the child's whole environment: an LD_LIBRARY_PATH set for the test run has no say in
  // which libraries are found.
  std::string trace = "LD_TRACE_LOADED_OBJECTS=1";
  char* envp[] = {trace.data(), nullptr};
  std::string path = program;
  char* argv[] = {path.data(), nullptr};
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // The duplicate does not carry close-on-exec, so stdout survives execve while both original
    // pipe ends close.
    dup2(out[1], STDOUT_FILENO);
    execve(argv[0], argv, envp);
    _exit(127);
  }
  // With its own write end open the parent would never read the end of the pipe. Reading comes
  // before waitpid, as a child facing a full pipe could not exit.
  close(out[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t n; pid > 0 && (n = read(out[0], chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  close(out[0]);
  // Stays -1 if waitpid fails, which counts as neither exited nor signalled and gives "wait
  // failed" below.
  int status = -1;
  while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A file that cannot be executed, such as plain text, ends here with status 127 from the child's
  // _exit.
  if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why = "cannot list the libraries of " + program + " (listing run: " +
           (pid < 0                 ? std::string("not started")
            : WIFEXITED(status)     ? "status " + std::to_string(WEXITSTATUS(status))
            : WIFSIGNALED(status)   ? "signal " + std::to_string(WTERMSIG(status))
                                    : "wait failed") +
           ")";
    return std::nullopt;
  }
  std::vector<LoadedObject> objects;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Splits "\tlibm.so.6 => /lib/libm.so.6 (0x7f00)" into the name libm.so.6 and the path
    // /lib/libm.so.6. Lines without an arrow name no library looked up by name and are skipped.
    const size_t arrow = line.find(" => ");
    if (arrow == std::string::npos) continue;
    const size_t first = line.find_first_not_of(" \t");
    const std::string name = line.substr(first, arrow - first);
    const size_t start = arrow + 4;
    if (line.compare(start, 9, "not found") == 0) {
      *why = "cannot find " + name + ", a library of " + program;
      return std::nullopt;
    }
    if (line.compare(start, 1, "/") != 0) continue;
    const size_t end = line.find(" (", start);
    objects.push_back({name, line.substr(start, end == std::string::npos ? std::string::npos : end - start)});
  }
  return objects;
}

// ReachableCopy's work; empty, with the reason in *why, when it fails.
std::string CopyReachable(const std::string& program, const std::string& folder, std::string* why) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error || chmod(folder.c_str(), 0755) != 0) {
    *why = "cannot make " + folder + " open to all";
    return "";
  }
  const std::optional<std::vector<LoadedObject>> objects = LoadedObjects(program, why);
  if (!objects) return "";
  // Both sides resolved: a tree or a library reached through a link is
  // still the tree's.
  const fs::path tree = fs::canonical(fs::path(BuiltFile("CMakeCache.txt")).parent_path(), error);
  if (error) {
    *why = "cannot resolve the build tree: " + error.message();
    return "";
  }
  // Pairs each source file with its name in folder. A library gets the name the loader looks for,
  // not that of the file its link leads to, or the copied program would not find it.
  std::vector<std::pair<fs::path, std::string>> files = {{program, fs::path(program).filename().string()}};
  for (const LoadedObject& object : *objects) {
    const fs::path real = fs::canonical(object.path, error);
    if (error) {
      *why = "cannot resolve " + object.path + ": " + error.message();
      return "";
    }
    // Compares whole path components, so a tree /b/out does not claim /b/out2/libx.so. Libraries
    // outside the tree are not copied.
    if (std::mismatch(tree.begin(), tree.end(), real.begin(), real.end()).first == tree.end())
      files.emplace_back(real, object.name);
  }
  for (const auto& [file, name] : files) {
    const fs::path copy = fs::path(folder) / name;
    if (!fs::copy_file(file, copy, fs::copy_options::overwrite_existing, error) ||
        chmod(copy.c_str(), 0755) != 0) {
      *why = "cannot copy " + file.string() + " to " + copy.string() +
             (error ? ": " + error.message() : std::string());
      return "";
    }
  }
  return (fs::path(folder) / fs::path(program).filename()).string();
}

}  // namespace

std::string ReachableCopy(const std::string& program, const std::string& folder) {
  std::string why;
  std::string copy = CopyReachable(program, folder, &why);
  // The failure is not fatal: the caller runs on and gets an empty path.
  if (copy.empty()) ADD_FAILURE() << "ReachableCopy(" << program << "): " << why;
  return copy;
}

// _exit skips the parent's exit handlers and buffered output in the child. Only the low 8 bits of
// fn's result come back, so 256 reads as 0; -1 stands for a failed fork or a child ended by a
// signal.
int RunInChild(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) _exit(fn());
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool CanSwitchUser() { return geteuid() == 0; }

// The order matters: once the uid is dropped, the right to change groups is gone. Setting the
// real, effective and saved ids together leaves no way back.
bool DropToUser(uid_t uid) {
  return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 &&
         setresuid(uid, uid, uid) == 0;
}

// Answers 125 when the switch of user fails, without running fn.
int RunAsUser(uid_t uid, const std::function<int()>& fn) {
  return RunInChild([&] { return DropToUser(uid) ? fn() : 125; });
}

// Uses two pipes: on ready the child sends one byte with setup's result, and on release it waits
// until the parent closes its end. The constructor returns only after the byte has come or the
// child has ended.
UserChild::UserChild(uid_t uid, const std::function<int()>& setup) {
  int ready[2];
  int release[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  if (pipe2(release, O_CLOEXEC) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    // The child's own copy of the write end would keep its read below from ever seeing the end of
    // the pipe.
    close(release[1]);
    unsigned char rc = 125;
    if (DropToUser(uid)) rc = static_cast<unsigned char>(setup());
    (void)!write(ready[1], &rc, 1);
    char byte;
    if (rc == 0)
      while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
      }
    _exit(rc);
  }
  // Leaves the child as the only writer, so a child that dies before reporting, or a failed fork,
  // gives a read of 0 bytes and not an endless wait.
  close(ready[1]);
  close(release[0]);
  release_fd_ = release[1];
  unsigned char rc = 1;
  ssize_t n;
  while ((n = read(ready[0], &rc, 1)) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  ready_ = pid_ > 0 && n == 1 && rc == 0;
}

UserChild::~UserChild() { (void)Finish(); }

// Closing the pipe is what lets the child exit, so it must come before waitpid. A second call
// finds both members at -1 and answers the stored status, which lets the destructor call it again.
int UserChild::Finish() {
  if (release_fd_ >= 0) {
    close(release_fd_);
    release_fd_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
  }
  return status_;
}

// All children are started before the first wait, so they run side by side. The answers keep the
// order of i, with -1 in the place of a fork that failed or a child ended by a signal.
std::vector<int> RunInChildren(int n, const std::function<int(int)>& fn) {
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn(i));
    pids.push_back(pid);
  }
  std::vector<int> statuses;
  for (pid_t pid : pids) {
    int status = 0;
    if (pid < 0) {
      statuses.push_back(-1);
      continue;
    }
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return statuses;
}

bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last look after the bound, for a condition met during the final sleep; it also means a
  // bound of zero still asks once.
  return done();
}

void RemoveTree(const std::string& path) {
  if (path.empty() || path == "/") return;
  // FTW_DEPTH visits contents before their folder, which can only be removed empty; FTW_PHYS
  // removes links without following them.
  nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool WriteProcFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The text goes out in a single write, and a short write counts as failure instead of being
  // continued.
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

}  // namespace tl::testing
