/*
 * Checks the trace log from the outside, by the files and standard error output it leaves behind.
 * A typical test writes a configuration below a temporary root, runs logging calls in a child
 * process, and then reads the logs back in the parent. Because each child starts with fresh
 * library state, the first write in it is what loads the configuration; calls that change a
 * module's settings must come after that write. The helpers split a log into lines and pick out
 * those with a prefix, so that counts can leave out headers and dump rows.
 */
#include "tllog.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tl/test_support.h"

namespace {

// The library keeps process-wide state, so every scenario runs in a forked
// child of a test process that never calls it; the test checks the files.
class TraceLog : public ::testing::Test {
 protected:
  // The placeholder files make sure that both folders exist before a configuration or a log is
  // written there.
  void SetUp() override {
    root_.WriteFile("etc/.keep", "");
    root_.WriteFile("logs/.keep", "");
  }

  void WriteConfig(const std::string& text) { root_.WriteFile("etc/morvatrace.cfg", text); }
  std::string Log(const std::string& name) const { return root_.Path("logs/" + name); }
  std::string Read(const std::string& name) const { return root_.ReadFile("logs/" + name); }
  bool Exists(const std::string& name) const { return access(Log(name).c_str(), F_OK) == 0; }

  // Runs fn in a child whose current directory is the root; stderr goes to
  // <root>/stderr.txt. With a uid the child then drops to that user.
  int InChild(const std::function<void()>& fn, uid_t uid = 0) {
    std::string root = root_.path();
    return tl::testing::RunInChild([&] {
      if (chdir(root.c_str()) != 0) return 90;
      int err = open((root + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err < 0 || dup2(err, 2) < 0) return 91;
      if (uid != 0 && !tl::testing::DropToUser(uid)) return 92;
      fn();
      return 0;
    });
  }

  // A newline at the end adds no empty element, so a header and one entry count as four lines.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

  // The lines that carry a prefix (header and dump rows left out).
  static std::vector<std::string> Entries(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : Lines(text))
      if (line.find("|PID=") != std::string::npos) out.push_back(line);
    return out;
  }

  tl::testing::TempRoot root_;
};

// Groups: 1 time, 2 module, 3 process id, 4 thread id, 5 tag padded to four characters, 6 text.
// The time may be empty, as it is with date form 0.
const std::regex kEntry(R"(^([^|]*)\|([^|]*)\|PID=( *\d+)\|TID=( *\d+)\|(....)\|(.*)$)");

// The module's mask is 3. Levels 4 and 32 fall outside it, and 64 carries no level bit. DEFAULT
// allows every level, yet "testmod" and OTHER are dropped, since traces are not enabled.
TEST_F(TraceLog, tllogLog_LevelFilterAndLineFormat) {
  WriteConfig("[DEFAULT]\nDebugLevel=ALL\n[TestMod]\nDebugLevel=ERROR|INFO\nLogFileName=" +
              Log("t.log") + "\n");
  ASSERT_EQ(InChild([] {
              tllogSetDate(0);
              tllogLog("TESTMOD", 3, "both %d", 3);
              tllogLog("TESTMOD", 4, "debug");
              tllogLog("TESTMOD", 1, "error");
              tllogLog("TESTMOD", 2, "info %s", "text");
              tllogLog("TESTMOD", 32, "procinfo");
              tllogLog("TESTMOD", 64, "no level bit");
              tllogLog("testmod", 1, "names are compared as given");
              tllogLog("OTHER", 1, "unknown module, traces off");
            }),
            0);
  std::vector<std::string> lines = Lines(Read("t.log"));
  // Three header lines and the three entries that pass the filter.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], std::string(73, '-'));
  // The line ends in a space because the time after "start" is empty with form 0.
  EXPECT_EQ(lines[1], "TLLOG 1.0.13.0: Log file 'TESTMOD.LOG' start ");
  EXPECT_EQ(lines[2], std::string(73, '-'));
  // Level 3 carries both the ERR and the INFO bit and is tagged by the lower one. Tags are
  // right-aligned to four characters, hence the space before ERR.
  const char* expected[][2] = {{" ERR", "both 3"}, {" ERR", "error"}, {"INFO", "info text"}};
  for (int i = 0; i < 3; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[3 + i], m, kEntry)) << lines[3 + i];
    EXPECT_EQ(m[1], "");
    EXPECT_EQ(m[2], "TESTMOD");
    EXPECT_GE(m[3].length(), 4);
    EXPECT_EQ(m[5], expected[i][0]);
    EXPECT_EQ(m[6], expected[i][1]);
  }
  EXPECT_EQ(root_.ReadFile("stderr.txt"), "");
}

// The five lines go through forms 1, 2 and 0, then two values out of range, which must leave form
// 0 in place.
TEST_F(TraceLog, tllogSetDate_Forms) {
  WriteConfig("[M]\nDebugLevel=ALL\nLogFileName=" + Log("d.log") + "\n");
  ASSERT_EQ(InChild([] {
              tllogLog("M", 1, "form one");  // the default
              tllogSetDate(2);
              tllogLog("M", 1, "form two");
              tllogSetDate(0);
              tllogLog("M", 1, "form zero");
              tllogSetDate(3);  // ignored
              tllogLog("M", 1, "still zero");
              tllogSetDate(-1);
              tllogLog("M", 1, "zero again");
            }),
            0);
  std::vector<std::string> entries = Entries(Read("d.log"));
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_TRUE(std::regex_search(entries[0], std::regex(R"(^[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d:\d{3}\|M\|)")))
      << entries[0];
  EXPECT_TRUE(std::regex_search(entries[1], std::regex(R"(^\d{9,}\.\d{1,3}\|M\|)"))) << entries[1];
  // rfind with position 0 tests for a prefix: the empty time leaves the entry starting with the
  // separator.
  for (int i = 2; i < 5; ++i) EXPECT_EQ(entries[i].rfind("|M|PID=", 0), 0u) << entries[i];
}

// Level 34 is 32 + 2, so it gets a prefix and the INFO tag, while 32 alone is written bare. That
// 34 passes shows that PROCINFO also allows the INFO bit.
TEST_F(TraceLog, tllogLog_ProcInfoLineHasNoPrefix) {
  WriteConfig("[M]\nDebugLevel=PROCINFO\nLogFileName=" + Log("p.log") + "\n");
  ASSERT_EQ(InChild([] {
              tllogLog("M", 32, "bare line");
              tllogLog("M", 34, "info and procinfo");
              tllogLog("M", 1, "error is not in the mask");
            }),
            0);
  std::vector<std::string> lines = Lines(Read("p.log"));
  // Three header lines, the bare line and the INFO entry. Entries would miss the bare one, so
  // whole lines are counted.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], "bare line");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[4], m, kEntry)) << lines[4];
  EXPECT_EQ(m[5], "INFO");
}

// An unlisted name reaches DEFAULT only when EnableTraces is ON, and the entry then keeps the
// caller's name instead of DEFAULT.
TEST_F(TraceLog, tllogLog_UnknownModuleUsesDefaultOnlyWithTraces) {
  struct Case {
    const char* traces;
    size_t entries;
  };
  for (const Case& c : {Case{"ON", 1}, Case{"OFF", 0}}) {
    SCOPED_TRACE(c.traces);
    WriteConfig(std::string("[DEFAULT]\nEnableTraces=") + c.traces + "\nLogFileName=" +
                Log("default.log") + "\n");
    // The ON case runs first, and the entry it leaves would otherwise be counted in the OFF case.
    unlink(Log("default.log").c_str());
    ASSERT_EQ(InChild([] { tllogLog("UNLISTED", 1, "through default"); }), 0);
    std::vector<std::string> entries = Entries(Exists("default.log") ? Read("default.log") : "");
    ASSERT_EQ(entries.size(), c.entries);
    if (c.entries == 1) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(entries[0], m, kEntry));
      EXPECT_EQ(m[2], "UNLISTED");  // the name as given
    }
  }
}

// DEFAULT names no file, so it shares a.log, the first one in the configuration. The line of the
// unlisted C therefore lands there, after A's own.
TEST_F(TraceLog, tllogLog_DefaultSharesFirstModuleFile) {
  WriteConfig("[DEFAULT]\nEnableTraces=ON\n[A]\nLogFileName=" + Log("a.log") + "\n[B]\nLogFileName=" +
              Log("b.log") + "\n");
  ASSERT_EQ(InChild([] {
              tllogLog("A", 1, "from a");
              tllogLog("B", 1, "from b");
              tllogLog("C", 1, "from c");
            }),
            0);
  std::vector<std::string> a = Entries(Read("a.log"));
  ASSERT_EQ(a.size(), 2u);
  EXPECT_NE(a[0].find("|A|"), std::string::npos);
  EXPECT_NE(a[1].find("|C|"), std::string::npos);
  EXPECT_EQ(Entries(Read("b.log")).size(), 1u);
}

// Without a configuration the reload interval is 0 minutes, so the second write looks again and
// finds the new file. "before" is lost, not kept for later.
TEST_F(TraceLog, tllogLog_NoConfigurationWritesNothingAndLooksAgain) {
  ASSERT_EQ(InChild([this] {
              tllogLog("DEFAULT", 1, "before");
              WriteConfig("[M]\nLogFileName=" + Log("late.log") + "\n");
              tllogLog("M", 1, "after");
              // Read now, the file is not looked at again for 60 minutes.
              WriteConfig("[M]\nDebugLevel=NONE\nLogFileName=" + Log("late.log") + "\n");
              // Moves the modification time 5 seconds ahead, leaving the access time alone. The
              // file is then clearly newer, so only the waiting time can explain why NONE does not
              // take effect.
              struct timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 5, 0}};
              utimensat(AT_FDCWD, root_.Path("etc/morvatrace.cfg").c_str(), later, 0);
              tllogLog("M", 1, "unchanged");
            }),
            0);
  std::vector<std::string> entries = Entries(Read("late.log"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[0].find("after"), std::string::npos);
  EXPECT_NE(entries[1].find("unchanged"), std::string::npos);
}

// A user's process reads the configuration in its current directory first;
// a privileged one only the system folder's.
TEST_F(TraceLog, tllogLog_ConfigInCurrentDirectoryOnlyForUnprivilegedProcesses) {
  if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  // The child that drops to another user has to create its log in this folder.
  ASSERT_EQ(chmod(Log("").c_str(), 0777), 0);
  WriteConfig("[M]\nLogFileName=" + Log("etc.log") + "\n");
  root_.WriteFile("morvatrace.cfg", "[M]\nLogFileName=" + Log("cwd.log") + "\n");
  ASSERT_EQ(InChild([] { tllogLog("M", 1, "user"); }, tl::testing::kUserUid), 0);
  EXPECT_EQ(Entries(Read("cwd.log")).size(), 1u);
  EXPECT_FALSE(Exists("etc.log"));
  // No uid is passed, so this child stays root and must skip the file in its current directory.
  // The count for cwd.log therefore stays at 1.
  ASSERT_EQ(InChild([] { tllogLog("M", 1, "root"); }), 0);
  EXPECT_EQ(Entries(Read("cwd.log")).size(), 1u);
  EXPECT_EQ(Entries(Read("etc.log")).size(), 1u);
}

// A log file already created by another user must stay empty, while a second module in the same
// process still gets its file.
TEST_F(TraceLog, tllogLog_NewFileIsPrivateAndAPlantedOneIsNotAppendedTo) {
  if (!tl::testing::CanSwitchUser()) GTEST_SKIP() << "needs root";
  // World-writable with the sticky bit, like /tmp, so the other user can create a file here.
  ASSERT_EQ(chmod(Log("").c_str(), 01777), 0);
  const std::string planted = Log("planted.log");
  ASSERT_EQ(tl::testing::RunAsUser(tl::testing::kOtherUid, [&] {
              int fd = open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
              // fchmod is needed because the umask may have removed bits from the mode given to
              // open. With 0666 in place, the file's permissions cannot be what keeps the line
              // out.
              return fd >= 0 && fchmod(fd, 0666) == 0 ? 0 : 1;
            }),
            0);
  WriteConfig("[M]\nLogFileName=" + planted + "\n[N]\nLogFileName=" + Log("own.log") + "\n");
  ASSERT_EQ(InChild([] {
              // With no umask, the 0600 checked below has to come from the way the log is opened.
              umask(0);
              tllogLog("M", 1, "secret-ish line");
              tllogLog("N", 1, "own line");
            }),
            0);
  EXPECT_EQ(Read("planted.log"), "");
  struct stat st {};
  ASSERT_EQ(stat(Log("own.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Entries(Read("own.log")).size(), 1u);
}

TEST_F(TraceLog, tllogLog_RollsWithBackups) {
  WriteConfig("[M]\nMaxFileSize=1KB\nMaxFileBackups=2\nLogFileName=" + Log("r.log") + "\n");
  // Each line passes the limit, so every write after the first rolls.
  ASSERT_EQ(InChild([] {
              std::string filler(1100, 'x');
              for (int i = 1; i <= 4; ++i) tllogLog("M", 1, "line-%d %s", i, filler.c_str());
            }),
            0);
  struct Expect {
    const char* file;
    const char* line;
  };
  for (const Expect& e : {Expect{"r.log", "line-4 "}, Expect{"r.log.1", "line-3 "},
                          Expect{"r.log.2", "line-2 "}}) {
    SCOPED_TRACE(e.file);
    std::string text = Read(e.file);
    std::vector<std::string> entries = Entries(text);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].find(e.line), std::string::npos);
    // Each file began as a newly opened log, and opening makes the next line write the header
    // again.
    EXPECT_EQ(text.rfind(std::string(73, '-'), 0), 0u);  // each starts with a header
  }
  EXPECT_FALSE(Exists("r.log.3"));
}

// With 0 backups the full log is removed instead of renamed, so the last line is the only one
// left.
TEST_F(TraceLog, tllogLog_RollWithoutBackupsRemoves) {
  WriteConfig("[M]\nMaxFileSize=1KB\nMaxFileBackups=0\nLogFileName=" + Log("n.log") + "\n");
  ASSERT_EQ(InChild([] {
              std::string filler(1100, 'x');
              for (int i = 1; i <= 3; ++i) tllogLog("M", 1, "line-%d %s", i, filler.c_str());
            }),
            0);
  std::vector<std::string> entries = Entries(Read("n.log"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find("line-3 "), std::string::npos);
  EXPECT_FALSE(Exists("n.log.1"));
}

// Checks the dump rows, the masking of a secret field, and that a call without data or with length
// 0 leaves out its text line too.
TEST_F(TraceLog, tllogLogBin_DumpToFileWithoutSecrets) {
  WriteConfig("[M]\nLogFileName=" + Log("bin.log") + "\n");
  ASSERT_EQ(InChild([] {
              tllogSetDate(0);
              // Stored as "M", which lets tllogSetOutput and tllogTraceBin find the module.
              tllogSetModuleName("m");
              const uint8_t plain[] = {'O', 'K', 0x90, 0x00};
              tllogLogBin("M", 1, plain, sizeof plain, "answer");
              tllogSetOutput(3);  // the module is known once the first write read the file
              const uint8_t verify[] = {0x00, 0x20, 0x00, 0x80, 0x08, '7', '3', '9', '1',
                                        0xFF, 0xFF, 0xFF, 0xFF};
              tllogTraceBin(1, verify, sizeof verify, "apdu");
              tllogLogBin("M", 1, nullptr, 4, "no data");
              tllogLogBin("M", 1, plain, 0, "no length");
            }),
            0);
  std::vector<std::string> lines = Lines(Read("bin.log"));
  // Three header lines, then a text line and one dump row for each of the two calls that had data.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(\|M\|PID=.*\| ERR\|answer)"))) << lines[3];
  // The row starts with its offset, followed by the bytes in pairs: 4F 4B 90 00.
  EXPECT_EQ(lines[4].substr(0, 14), "0000 4F4B 9000");
  EXPECT_NE(lines[4].find("[OK..                ]"), std::string::npos);
  EXPECT_TRUE(std::regex_match(lines[5], std::regex(R"(\|M\|PID=.*\| ERR\|apdu)"))) << lines[5];
  // The five bytes up to the length 08 stay readable and the eight after it are masked. The 33
  // characters compared cover 13 of the 16 asterisks.
  EXPECT_EQ(lines[6].substr(0, 33), "0000 0020 0080 08** **** **** ***");
  EXPECT_EQ(lines[6].find("3739"), std::string::npos);
  // The text column would show the four digits like this if it were not masked as well.
  EXPECT_EQ(lines[6].find("7391"), std::string::npos);
  // Standard error gets the line, never the dump.
  std::string err = root_.ReadFile("stderr.txt");
  // Only the second call came after tllogSetOutput(3); "answer" went to the file alone.
  ASSERT_EQ(Entries(err).size(), 1u);
  EXPECT_NE(err.find("|apdu"), std::string::npos);
  EXPECT_EQ(err.find("0000 "), std::string::npos);
}

// The first line uses the configured output, which is the file only, and also loads the module
// that tllogSetOutput needs. Each output ends up with two of the four lines.
TEST_F(TraceLog, tllogSetOutput_SelectsFileAndStandardError) {
  WriteConfig("[M]\nLogFileName=" + Log("o.log") + "\n");
  ASSERT_EQ(InChild([] {
              tllogSetModuleName("m");
              tllogTrace(1, "to file");
              tllogSetOutput(2);
              tllogTrace(1, "to stderr");
              tllogSetOutput(0);
              tllogTrace(1, "nowhere");
              tllogSetOutput(7);  // & 3: both
              tllogTrace(1, "both");
            }),
            0);
  std::vector<std::string> file = Entries(Read("o.log"));
  ASSERT_EQ(file.size(), 2u);
  EXPECT_NE(file[0].find("to file"), std::string::npos);
  EXPECT_NE(file[1].find("both"), std::string::npos);
  std::vector<std::string> err = Entries(root_.ReadFile("stderr.txt"));
  ASSERT_EQ(err.size(), 2u);
  EXPECT_NE(err[0].find("to stderr"), std::string::npos);
  EXPECT_NE(err[1].find("both"), std::string::npos);
}

// A and B share one file record. Moving A gives up only its own use of it, so the file stays open
// for B.
TEST_F(TraceLog, tllogSetFile_MovesOnlyTheCurrentModule) {
  WriteConfig("[A]\nLogFileName=" + Log("shared.log") + "\n[B]\nLogFileName=" + Log("shared.log") +
              "\n[NOFILE]\n");
  ASSERT_EQ(InChild([this] {
              tllogLog("B", 1, "b first");  // reads the configuration
              tllogSetModuleName("a");
              tllogSetFile(Log("moved.log").c_str());
              tllogLog("A", 1, "a moved");
              tllogLog("B", 1, "b stays");
              tllogSetModuleName("nofile");
              tllogSetFile(Log("never.log").c_str());  // no file to move
              // The module is known but has no file, so its line is dropped; it does not fall back
              // to DEFAULT.
              tllogLog("NOFILE", 1, "nowhere");
            }),
            0);
  std::vector<std::string> moved = Entries(Read("moved.log"));
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_NE(moved[0].find("a moved"), std::string::npos);
  std::vector<std::string> shared = Entries(Read("shared.log"));
  ASSERT_EQ(shared.size(), 2u);
  EXPECT_NE(shared[1].find("b stays"), std::string::npos);
  EXPECT_FALSE(Exists("never.log"));
}

// After the close, A counts as unknown and, with traces off, its line is dropped. B still uses the
// shared record, so the file stays open.
TEST_F(TraceLog, tllogClose_DropsModuleKeepsSharedFile) {
  WriteConfig("[A]\nLogFileName=" + Log("c.log") + "\n[B]\nLogFileName=" + Log("c.log") + "\n");
  ASSERT_EQ(InChild([] {
              tllogLog("A", 1, "a first");
              tllogClose("A");
              tllogLog("A", 1, "a closed");
              tllogLog("B", 1, "b still");
            }),
            0);
  std::vector<std::string> entries = Entries(Read("c.log"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[0].find("a first"), std::string::npos);
  EXPECT_NE(entries[1].find("b still"), std::string::npos);
}

// The first process must stay alive while the second one writes, because its file lock ends with
// it. Two pipes keep that order: ready reports that the file is open and locked, go lets the first
// process carry on.
TEST_F(TraceLog, tllogLog_SecondProcessWritesToItsOwnFile) {
  WriteConfig("[M]\nLogFileName=" + Log("shared.log") + "\n");
  int ready[2];
  int go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  // A plain fork is used because this child has to run alongside the one started through InChild
  // below.
  pid_t first = fork();
  if (first == 0) {
    if (chdir(root_.path().c_str()) != 0) _exit(90);
    tllogLog("M", 1, "first process");
    (void)!write(ready[1], "r", 1);
    // Blocks here, with the log open and locked, until the parent has run the second process.
    char c;
    (void)!read(go[0], &c, 1);
    tllogLog("M", 1, "first again");
    _exit(0);
  }
  pollfd p{ready[0], POLLIN, 0};
  // Waits at most 10 seconds, so a child that never reports fails the test instead of hanging it.
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);

  ASSERT_EQ(InChild([] {
              tllogLog("M", 1, "pid %ld", static_cast<long>(getpid()));
              // Must land in the same fallback file as the line before, since the prefix stays set
              // once it has been chosen.
              tllogLog("M", 1, "second again");
            }),
            0);
  (void)!write(go[1], "g", 1);
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Both lines of the first process and none of the second: finding the file locked must not
  // disturb its owner.
  std::vector<std::string> own = Entries(Read("shared.log"));
  ASSERT_EQ(own.size(), 2u);
  EXPECT_NE(own[0].find("first process"), std::string::npos);
  EXPECT_NE(own[1].find("first again"), std::string::npos);

  // The fallback name starts with the second process's id, which the parent does not know, so the
  // folder is searched for the rest of the name.
  std::string other;
  DIR* d = opendir(Log("").c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d))
    if (std::string(e->d_name).find("-shared.log") != std::string::npos) other = e->d_name;
  closedir(d);
  ASSERT_FALSE(other.empty());
  std::vector<std::string> second = Entries(Read(other));
  ASSERT_EQ(second.size(), 2u);
  // The text before the first '-' must be the id that the process itself wrote in its first line.
  std::string pid = other.substr(0, other.find('-'));
  EXPECT_NE(second[0].find("pid " + pid), std::string::npos);
  close(ready[0]);
  close(ready[1]);
  close(go[0]);
  close(go[1]);
}

// The configured path is a symbolic link to an existing file, whose content must be the same
// afterwards. The logging call returns nothing, so the target itself is what gets checked.
TEST_F(TraceLog, tllogLog_PlantedLinkNotFollowed) {
  root_.WriteFile("target.txt", "untouched");
  ASSERT_EQ(symlink(root_.Path("target.txt").c_str(), Log("link.log").c_str()), 0);
  WriteConfig("[M]\nLogFileName=" + Log("link.log") + "\n");
  ASSERT_EQ(InChild([] { tllogLog("M", 1, "must not land in the target"); }), 0);
  EXPECT_EQ(root_.ReadFile("target.txt"), "untouched");
}

}  // namespace
