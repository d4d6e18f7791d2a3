// Reading the session marker and the PIN-change marker from the user's own
// folder.
#include "markers.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tl/test_support.h"

namespace tl::cardmonitor {
namespace {

constexpr uid_t kOtherUser = 4242;

class MarkersTest : public ::testing::Test {
 protected:
  std::string Auth() const { return SessionMarkerPath(); }
  std::string AuthName() const { return SessionMarkerName(); }
  void WriteAuth(const std::string& content) { root_.WriteFile("user/" + AuthName(), content); }
  SessionMarker ReadAuth(const SpentMarker& spent = {}) {
    return ReadSessionMarker(folder_.fd(), AuthName(), spent);
  }
  ChangePinMarker ReadChangePin() { return ReadChangePinMarker(folder_.fd(), kChangePinMarkerName); }
  void Chown(const std::string& path, uid_t owner) { ASSERT_EQ(lchown(path.c_str(), owner, -1), 0); }
  bool Root() const { return geteuid() == 0; }
  testing::TempRoot root_;
  MarkerFolder folder_ = MarkerFolder::Open(false);
};

TEST_F(MarkersTest, Paths_BothInTheUserFolder) {
  ASSERT_TRUE(folder_.ok());
  EXPECT_EQ(SessionMarkerName(), "AUTH." + std::to_string(getuid()));
  EXPECT_EQ(SessionMarkerPath(), root_.Path("user/AUTH." + std::to_string(getuid())));
  EXPECT_EQ(ChangePinMarkerPath(), root_.Path("user/ChangePIN"));
}

// A folder that is not the user's alone is not opened; a refused folder
// finds no marker.
TEST_F(MarkersTest, MarkerFolder_RefusedFolderFindsNothing) {
  WriteAuth("/kc/card");
  ASSERT_EQ(chmod(root_.Path("user").c_str(), 0755), 0);
  MarkerFolder open = MarkerFolder::Open(false);
  EXPECT_FALSE(open.ok());
  EXPECT_EQ(ReadSessionMarker(open.fd(), AuthName()).kind, SessionMarker::kAbsent);
  EXPECT_FALSE(MarkerAcceptable(open.fd(), AuthName()));
}

TEST_F(MarkersTest, ReadSessionMarker_FirstWordTable) {
  struct Case {
    const char* content;
    std::string word;
  } cases[] = {
      {"/home/u/card.keychain", "/home/u/card.keychain"},
      {"  \n\t/kc/a  /kc/b\n", "/kc/a"},
      {"0\n", "0"},
      {"", ""},
      {"   \n", ""},
      {nullptr, std::string(255, 'k')},  // longer words are cut at 255
  };
  for (const Case& c : cases) {
    WriteAuth(c.content ? c.content : std::string(300, 'k'));
    SessionMarker marker = ReadAuth();
    EXPECT_EQ(marker.kind, SessionMarker::kRead) << (c.content ? c.content : "long");
    EXPECT_EQ(marker.word, c.word);
  }
}

TEST_F(MarkersTest, ReadSessionMarker_RefusesWhatIsNotAPlainFileOfTheRightOwner) {
  EXPECT_EQ(ReadAuth().kind, SessionMarker::kAbsent);  // missing
  // A link to a file elsewhere.
  root_.WriteFile("elsewhere", "/kc/planted");
  ASSERT_EQ(symlink(root_.Path("elsewhere").c_str(), Auth().c_str()), 0);
  EXPECT_EQ(ReadAuth().kind, SessionMarker::kAbsent);
  EXPECT_FALSE(MarkerAcceptable(folder_.fd(), AuthName()));
  EXPECT_FALSE(MarkerAcceptable(Auth()));
  ASSERT_EQ(unlink(Auth().c_str()), 0);
  // A FIFO nobody writes: refused at once, not waited on.
  ASSERT_EQ(mkfifo(Auth().c_str(), 0666), 0);
  EXPECT_EQ(ReadAuth().kind, SessionMarker::kAbsent);
  ASSERT_EQ(unlink(Auth().c_str()), 0);
  // A folder.
  ASSERT_EQ(mkdir(Auth().c_str(), 0755), 0);
  EXPECT_EQ(ReadAuth().kind, SessionMarker::kAbsent);
  ASSERT_EQ(rmdir(Auth().c_str()), 0);
  // A name that would leave the folder.
  root_.WriteFile("AUTH.x", "/kc/planted");
  EXPECT_EQ(ReadSessionMarker(folder_.fd(), "../AUTH.x").kind, SessionMarker::kAbsent);
}

// Only root's and the monitor's own user's markers count.
TEST_F(MarkersTest, Owners_RootAndSelfOnly) {
  if (!Root()) GTEST_SKIP() << "needs root to give files away";
  WriteAuth("/kc/planted");
  Chown(Auth(), kOtherUser);
  EXPECT_FALSE(MarkerAcceptable(folder_.fd(), AuthName()));
  EXPECT_EQ(ReadAuth().kind, SessionMarker::kAbsent);
  root_.WriteFile("user/ChangePIN", "Reader A");
  Chown(ChangePinMarkerPath(), kOtherUser);
  EXPECT_FALSE(ReadChangePin().opened);

  Chown(Auth(), 0);
  EXPECT_EQ(ReadAuth().word, "/kc/planted");
  Chown(ChangePinMarkerPath(), getuid());
  ChangePinMarker marker = ReadChangePin();
  EXPECT_TRUE(marker.opened);
  EXPECT_EQ(marker.reader, "Reader A");
}

// A marker left behind after it was acted on counts as absent until it
// changes.
TEST_F(MarkersTest, SpentVersion_AbsentUntilTheMarkerChanges) {
  WriteAuth("/kc/a");
  SessionMarker first = ReadAuth();
  ASSERT_EQ(first.kind, SessionMarker::kRead);
  SpentMarker spent = first.version;
  EXPECT_EQ(ReadAuth(spent).kind, SessionMarker::kAbsent);
  EXPECT_FALSE(MarkerAcceptable(folder_.fd(), AuthName(), spent));
  // Rewritten in place: a new modification time.
  struct timespec times[2] = {{0, UTIME_OMIT}, {first.version.modified.tv_sec + 5, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Auth().c_str(), times, 0), 0);
  EXPECT_EQ(ReadAuth(spent).word, "/kc/a");
  // RemoveMarker: gone, nothing to remember.
  EXPECT_EQ(RemoveMarker(folder_.fd(), AuthName(), first.version), std::nullopt);
  EXPECT_EQ(ReadAuth().kind, SessionMarker::kAbsent);
}

TEST_F(MarkersTest, ReadChangePinMarker_FirstLineWithoutLineFeed) {
  struct Case {
    std::string content;
    std::optional<std::string> reader;
  } cases[] = {
      {"Reader \"A\" 00 00", "Reader \"A\" 00 00"},
      {"Reader A\nsecond line\n", "Reader A"},
      {"\n", ""},
      {"", std::nullopt},
      {std::string(200, 'r'), std::string(127, 'r')},
  };
  for (const Case& c : cases) {
    root_.WriteFile("user/ChangePIN", c.content);
    ChangePinMarker marker = ReadChangePin();
    EXPECT_TRUE(marker.opened);
    EXPECT_EQ(marker.reader, c.reader) << c.content;
  }
}

}  // namespace
}  // namespace tl::cardmonitor
