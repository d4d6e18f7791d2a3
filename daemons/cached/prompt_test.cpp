#include "prompt.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tl/test_support.h"
#include "uxcache.h"

namespace tl::cached {
namespace {

using pinprompt::Outcome;
using pinprompt::ScriptedBackend;
using tl::testing::PollUntil;

const Peer kPeer{1000, 1000, 4321};
const Peer kRootPeer{0, 0, 4321};

// Requesters' DISPLAY values by pid (none for a pid not listed, or listed
// empty), so that no process of the machine that has a pid of these tests
// plays a part; every requester is taken as the process that connected.
PromptPlaces::Seams Displays(std::map<pid_t, std::string> displays = {}) {
  PromptPlaces::Seams seams;
  seams.requester = [displays](pid_t pid, uid_t, uint64_t start) {
    pinprompt::Requester requester;
    requester.pid = pid;
    requester.start = start;
    const auto it = displays.find(pid);
    if (it != displays.end() && !it->second.empty()) requester.display = {"DISPLAY=" + it->second};
    return std::optional<pinprompt::Requester>(requester);
  };
  return seams;
}

// The scripted prompts, with the most of them ever shown at once.
class CountingBackend : public ScriptedBackend {
 public:
  std::unique_ptr<pinprompt::Session> Open(const pinprompt::Request& request) override {
    auto session = ScriptedBackend::Open(request);
    most_ = std::max(most_.load(), open());
    return session;
  }
  int most() const { return most_; }

 private:
  std::atomic<int> most_{0};
};

// A requester in a thread of its own, with a connection that it hangs up
// when HangUp() is called or it goes.
class Requester {
 public:
  Requester(PromptPlaces& places, Peer peer) : peer_(peer) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_) != 0) ends_[0] = ends_[1] = -1;
    thread_ = std::thread([this, &places] {
      std::vector<uint8_t> cipher;
      answer_ = places.Ask(peer_, 1, static_cast<uint32_t>(peer_.pid), &cipher, ends_[0]);
    });
  }
  ~Requester() {
    HangUp();
    Answer();
    if (ends_[0] >= 0) close(ends_[0]);
  }
  void HangUp() {
    if (ends_[1] >= 0) close(ends_[1]);
    ends_[1] = -1;
  }
  bool answered() const { return answer_ != kNone; }
  // Waits for the answer.
  int Answer() {
    if (thread_.joinable()) thread_.join();
    return answer_;
  }

 private:
  static constexpr int kNone = -1;
  Peer peer_;
  int ends_[2] = {-1, -1};
  std::atomic<int> answer_{kNone};
  std::thread thread_;
};

TEST(PromptPlaces, Ask_RefusalsOpenNoPrompt) {
  ScriptedBackend backend;
  backend.Push({Outcome::kEntered, "1234", false});
  PromptPlaces places(backend, 60, PromptPlaces::kPlaces, Displays());
  std::vector<uint8_t> cipher;
  EXPECT_EQ(places.Ask(kPeer, 2, 4321, &cipher), UXC_BAD_PARAM);  // word 0 not 1
  EXPECT_EQ(places.Ask(kPeer, 1, 4322, &cipher), UXC_BAD_PARAM);  // not the peer's pid
  EXPECT_EQ(backend.opened(), 0);
}

TEST(PromptPlaces, Ask_OutcomesToReply) {
  struct Case {
    Outcome outcome;
    std::string pin;
    int status;
  } cases[] = {{Outcome::kEntered, "1234", UXC_OK},        {Outcome::kEntered, "12345678", UXC_OK},
               {Outcome::kCancelled, "", UXC_BAD_PARAM},   {Outcome::kTimedOut, "", UXC_BAD_PARAM},
               {Outcome::kFailed, "", UXC_BAD_PARAM},      {Outcome::kUnavailable, "", UXC_NO_PROMPT}};
  for (const auto& c : cases) {
    ScriptedBackend backend;
    backend.Push({c.outcome, c.pin, false});
    PromptPlaces places(backend, 60, PromptPlaces::kPlaces, Displays());
    std::vector<uint8_t> cipher;
    ASSERT_EQ(places.Ask(kPeer, 1, 4321, &cipher), c.status) << pinprompt::OutcomeName(c.outcome);
    EXPECT_EQ(places.OpenCount(), 0);
    if (c.status != UXC_OK) continue;
    EXPECT_EQ(cipher.size(), c.pin.size() / 8 * 8 + 8);
    uint8_t pin[64];
    uint32_t length = sizeof pin;
    ASSERT_EQ(UXCPinTransportDecrypt(4321, cipher.data(), cipher.size(), pin, &length), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pin), length), c.pin);
  }
}

// A prompt only for the process that connected: its start time unknown, or
// no longer the one read at connect (the process ended, its pid free for
// another), shows nothing and answers no prompt.
TEST(PromptPlaces, Ask_OnlyForTheProcessThatConnected) {
  const pid_t ended = fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) _exit(0);
  const uint64_t endedStart = ProcessStartTime(ended);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  const uint64_t start = ProcessStartTime(getpid());
  ASSERT_NE(start, 0u);
  struct Case {
    const char* name;
    pid_t pid;
    uint64_t start;
    int status;
  } cases[] = {
      {"this process, as it connected", getpid(), start, UXC_OK},
      {"start time unknown", getpid(), 0, UXC_NO_PROMPT},
      {"another start time", getpid(), start + 1, UXC_NO_PROMPT},
      {"a process that ended", ended, endedStart, UXC_NO_PROMPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBackend backend;
    backend.Push({Outcome::kEntered, "1234", false});
    PromptPlaces places(backend, 60);
    const Peer peer{geteuid(), getegid(), c.pid, c.start};
    std::vector<uint8_t> cipher;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(places.Ask(peer, 1, static_cast<uint32_t>(c.pid), &cipher), c.status);
    const std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(backend.opened(), c.status == UXC_OK ? 1 : 0);
    if (c.status != UXC_OK) {
      EXPECT_NE(line.find("is not the process that connected"), std::string::npos) << line;
    }
  }
}

// What is read of a requester is read with no lock held: while one
// requester's reads stall, another user's prompt is shown and answered,
// and the stalled one is served once its reads come back.
TEST(PromptPlaces, Ask_StalledRequesterReadsHoldUpNoOtherUser) {
  ScriptedBackend backend;
  backend.Push({Outcome::kEntered, "1234", false});
  backend.Push({Outcome::kEntered, "5678", false});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> stalled{false};
  PromptPlaces::Seams seams = Displays();
  const auto read = seams.requester;
  seams.requester = [&, read](pid_t pid, uid_t uid, uint64_t start) {
    if (pid == 4321) {
      stalled = true;
      released.wait();
    }
    return read(pid, uid, start);
  };
  PromptPlaces places(backend, 60, PromptPlaces::kPlaces, seams);
  Requester stalling(places, {1000, 1000, 4321, 77});
  ASSERT_TRUE(PollUntil([&] { return stalled.load(); }));

  auto other = std::async(std::launch::async, [&] {
    std::vector<uint8_t> cipher;
    return places.Ask({1001, 1001, 4400, 78}, 1, 4400, &cipher);
  });
  const bool answered = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "another user's prompt waited for a stalled requester's reads";
  EXPECT_FALSE(stalling.answered());
  release.set_value();
  if (answered) {
    EXPECT_EQ(other.get(), UXC_OK);
  }
  EXPECT_EQ(stalling.Answer(), UXC_OK);
  EXPECT_EQ(backend.opened(), 2);
}

// Root is held to no share of its own: it can take every place, and the
// prompt after the last is refused at once.
TEST(PromptPlaces, Ask_PromptPastTheLastPlaceRefusedAtOnce) {
  ScriptedBackend backend;
  for (int i = 0; i < PromptPlaces::kPlaces; ++i) backend.Push({Outcome::kEntered, "", true});
  PromptPlaces places(backend, 60, PromptPlaces::kPlaces, Displays());
  std::vector<std::thread> held;
  std::vector<int> answers(PromptPlaces::kPlaces, -1);
  for (int i = 0; i < PromptPlaces::kPlaces; ++i)
    held.emplace_back([&, i] {
      std::vector<uint8_t> cipher;
      answers[i] = places.Ask(kRootPeer, 1, 4321, &cipher);
    });
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (places.OpenCount() < PromptPlaces::kPlaces && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(places.OpenCount(), PromptPlaces::kPlaces);

  backend.Push({Outcome::kEntered, "1234", false});
  std::vector<uint8_t> cipher;
  EXPECT_EQ(places.Ask(kRootPeer, 1, 4321, &cipher), UXC_NO_PROMPT);
  EXPECT_EQ(backend.opened(), PromptPlaces::kPlaces);

  places.CancelAll();
  for (auto& t : held) t.join();
  for (int a : answers) EXPECT_EQ(a, UXC_BAD_PARAM);
  EXPECT_EQ(places.OpenCount(), 0);
  EXPECT_EQ(places.Ask(kRootPeer, 1, 4321, &cipher), UXC_OK);  // places free again
}

// A user holding its share of the places is refused at once (no prompt);
// another user's prompt is still shown.
TEST(PromptPlaces, Ask_UserHoldingItsPlacesLeavesOthersServed) {
  ScriptedBackend backend;
  for (int i = 0; i < kUserPrompts; ++i) backend.Push({Outcome::kEntered, "", true});
  PromptPlaces places(backend, 60, PromptPlaces::kPlaces, Displays());
  std::vector<std::thread> held;
  for (int i = 0; i < kUserPrompts; ++i)
    held.emplace_back([&] {
      std::vector<uint8_t> cipher;
      (void)places.Ask(kPeer, 1, 4321, &cipher);
    });
  // Shown, not only placed: the next step is the other user's.
  ASSERT_TRUE(tl::testing::PollUntil([&] { return backend.open() == kUserPrompts; }));

  backend.Push({Outcome::kEntered, "1234", false});
  std::vector<uint8_t> cipher;
  EXPECT_EQ(places.Ask(kPeer, 1, 4321, &cipher), UXC_NO_PROMPT);
  const Peer other{1001, 1001, 4400};
  EXPECT_EQ(places.Ask(other, 1, 4400, &cipher), UXC_OK);
  places.CancelAll();
  for (auto& t : held) t.join();
}

// Two prompts, the first shown: the second waits in its place until the
// first has ended only when both are of one user on one display.
TEST(PromptPlaces, PromptsTakeTurns_OnlyOneUserOnOneDisplay) {
  struct Case {
    const char* name;
    uid_t secondUid;
    std::string firstDisplay, secondDisplay;
    bool waits;
    uid_t secondUser = 0;  // whose subordinate range holds the second uid (0: none)
  } cases[] = {
      {"one uid, one display", 1000, ":1", ":1", true},
      {"one uid, two displays", 1000, ":1", ":2", false},
      {"two uids, one display", 1001, ":1", ":1", false},
      {"a uid and a subordinate uid of its user, one display", 100001, ":1", ":1", true, 1000},
      {"one uid, no display (terminals)", 1000, "", "", false},
      {"one uid, the display and its screen 0", 1000, ":1", ":1.0", true},
      {"one uid, the display on the local socket by name", 1000, "unix:1", ":1", true},
      {"one uid, two screens of one display", 1000, ":1.0", ":1.1", true},
      {"one uid, the display over TCP and on the local socket", 1000, "localhost:1", ":1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingBackend backend;
    backend.Push({Outcome::kEntered, "", true});
    backend.Push({Outcome::kEntered, "", true});
    PromptPlaces places(backend, 60, PromptPlaces::kPlaces,
                        Displays({{4321, c.firstDisplay}, {4322, c.secondDisplay}}));
    Requester first(places, {1000, 1000, 4321});
    ASSERT_TRUE(PollUntil([&] { return backend.open() == 1; }));
    Peer secondPeer{c.secondUid, c.secondUid, 4322};
    secondPeer.users.Add(c.secondUser);
    Requester second(places, secondPeer);
    if (c.waits) {
      ASSERT_TRUE(PollUntil([&] { return places.OpenCount() == 2; }));
      EXPECT_EQ(backend.opened(), 1);
      first.HangUp();
      EXPECT_EQ(first.Answer(), UXC_BAD_PARAM);
    }
    EXPECT_TRUE(PollUntil([&] { return backend.opened() == 2; }));
    EXPECT_EQ(backend.most(), c.waits ? 1 : 2);
    places.CancelAll();
    EXPECT_EQ(first.Answer(), UXC_BAD_PARAM);
    EXPECT_EQ(second.Answer(), UXC_BAD_PARAM);
  }
}

// Prompts waiting their turn hold their user's places, and end at once,
// never shown, when their requester hangs up and on CancelAll.
TEST(PromptPlaces, PromptsTakeTurns_WaitingHoldsAPlaceAndEndsOnHangUpAndCancelAll) {
  ScriptedBackend backend;
  for (int i = 0; i < kUserPrompts; ++i) backend.Push({Outcome::kEntered, "", true});
  PromptPlaces places(backend, 60, PromptPlaces::kPlaces,
                      Displays({{4321, ":1"}, {4322, ":1"}, {4323, ":1"}, {4324, ":1"}}));
  Requester shown(places, {1000, 1000, 4321});
  ASSERT_TRUE(PollUntil([&] { return backend.open() == 1; }));
  Requester hangsUp(places, {1000, 1000, 4322});
  Requester cancelled(places, {1000, 1000, 4323});
  ASSERT_TRUE(PollUntil([&] { return places.OpenCount() == kUserPrompts; }));
  std::vector<uint8_t> cipher;
  EXPECT_EQ(places.Ask({1000, 1000, 4324}, 1, 4324, &cipher), UXC_NO_PROMPT);

  // Answered within seconds of the hang-up, not at the 60 s time-out.
  hangsUp.HangUp();
  auto answer = std::async(std::launch::async, [&] { return hangsUp.Answer(); });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "not woken by the hang-up";
  EXPECT_EQ(answer.get(), UXC_BAD_PARAM);
  EXPECT_EQ(places.OpenCount(), 2);
  EXPECT_FALSE(cancelled.answered());
  places.CancelAll();
  EXPECT_EQ(cancelled.Answer(), UXC_BAD_PARAM);
  EXPECT_EQ(shown.Answer(), UXC_BAD_PARAM);
  EXPECT_EQ(backend.opened(), 1);
  EXPECT_EQ(places.OpenCount(), 0);
}

// The wait for a turn counts against the prompt's time-out: a prompt whose
// time ran out while it waited answers as a timed-out prompt does, never
// shown.
TEST(PromptPlaces, PromptsTakeTurns_WaitCountsAgainstTheTimeOut) {
  ScriptedBackend backend;
  backend.Push({Outcome::kEntered, "", true});  // shown until its time-out
  backend.Push({Outcome::kEntered, "1234", false});
  PromptPlaces places(backend, 1, PromptPlaces::kPlaces, Displays({{4321, ":1"}, {4322, ":1"}}));
  Requester first(places, {1000, 1000, 4321});
  ASSERT_TRUE(PollUntil([&] { return backend.open() == 1; }));
  Requester second(places, {1000, 1000, 4322});
  EXPECT_EQ(first.Answer(), UXC_BAD_PARAM);
  EXPECT_EQ(second.Answer(), UXC_BAD_PARAM);
  EXPECT_EQ(backend.opened(), 1);
}

// Whom a place is counted against: the holders take what their owners' and
// uids' shares allow, and the one place left (without those shares they
// would take it too) still prompts the victim, uid 1001 in the daemon's
// namespace.
TEST(PromptPlaces, PlacesCannotBeClaimed_HoldersTakeTheirSharesOnly) {
  struct Holder {
    uid_t uid;
    uid_t owner;
  };
  struct Case {
    const char* name;
    std::vector<Holder> holders;
    int held;
  } cases[] = {
      {"many uids of one owner's namespace",
       {{100001, 1000}, {100002, 1000}, {100003, 1000}, {100004, 1000}, {100005, 1000}},
       kUserPrompts},
      {"the owner's own uid with its namespace's uids",
       {{1000, kOwnUid}, {1000, kOwnUid}, {100001, 1000}, {100002, 1000}},
       kUserPrompts},
      {"root's own prompts counted toward no one",
       {{0, kOwnUid}, {0, kOwnUid}, {0, kOwnUid}, {100001, 1000}, {100002, 1000}, {100003, 1000}, {100004, 1000}},
       2 * kUserPrompts},
      {"uids of root's namespaces, a share each",
       {{524289, 0}, {524289, 0}, {524289, 0}, {524289, 0}, {524290, 0}, {524290, 0}, {524290, 0}, {524290, 0}},
       2 * kUserPrompts},
      {"the victim's uid in namespaces of other owners",
       {{1001, 0}, {1001, 0}, {1001, 0}, {1001, 0}, {1001, 2000}, {1001, 2000}, {1001, 2000}, {1001, 2000}},
       2 * kUserPrompts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBackend backend;
    for (int i = 0; i < c.held; ++i) backend.Push({Outcome::kEntered, "", true});
    backend.Push({Outcome::kEntered, "1234", false});
    PromptPlaces places(backend, 60, c.held + 1, Displays());
    std::vector<std::unique_ptr<Requester>> holders;
    pid_t pid = 5000;
    for (const Holder& h : c.holders)
      holders.push_back(std::make_unique<Requester>(places, Peer{h.uid, h.uid, pid++, 0, h.owner}));
    // The held prompts shown, not only placed (the last step is the
    // victim's), and every other holder answered.
    ASSERT_TRUE(PollUntil([&] {
      return backend.open() +
                 std::count_if(holders.begin(), holders.end(), [](const auto& r) { return r->answered(); }) ==
             static_cast<long>(c.holders.size());
    }));
    EXPECT_EQ(places.OpenCount(), c.held);
    EXPECT_EQ(backend.open(), c.held);

    std::vector<uint8_t> cipher;
    EXPECT_EQ(places.Ask({1001, 1001, 4400}, 1, 4400, &cipher), UXC_OK);
    places.CancelAll();
  }
}

// The lines one refused request writes.
std::string Refused(PromptPlaces& places, const Peer& peer) {
  std::vector<uint8_t> cipher;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(places.Ask(peer, 1, static_cast<uint32_t>(peer.pid), &cipher), UXC_NO_PROMPT);
  return ::testing::internal::GetCapturedStderr();
}

// An owner refused a place is told once a minute, with the number refused
// since its last line, whichever of its uids asked; another owner's refusal
// has a line of its own.
TEST(PromptPlaces, PromptPlacesPerOwner_RefusalLineOnceAMinutePerOwner) {
  ScriptedBackend backend;
  for (int i = 0; i < kUserPrompts; ++i) backend.Push({Outcome::kEntered, "", true});
  int64_t now = 7'000'000;
  PromptPlaces::Seams seams = Displays();
  seams.nowMs = [&now] { return now; };
  PromptPlaces places(backend, 60, kUserPrompts, seams);
  std::vector<std::unique_ptr<Requester>> holders;
  for (int i = 0; i < kUserPrompts; ++i)
    holders.push_back(std::make_unique<Requester>(places, Peer{100001u + i, 100001u + i, 5000 + i, 0, 1000}));
  ASSERT_TRUE(PollUntil([&] { return places.OpenCount() == kUserPrompts; }));

  const Peer sameOwner{100009, 100009, 4400, 0, 1000};
  const std::string line =
      "tlcached: no PIN prompt for process 4400 of uid 100009: the share of uid 1000, owner of the namespace, "
      "is full: " +
      std::to_string(kUserPrompts) + " open prompts";
  EXPECT_EQ(Refused(places, sameOwner), line + "\n");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Refused(places, sameOwner), "");
  now += PromptPlaces::kRefusalLineMs - 1;
  EXPECT_EQ(Refused(places, {100010, 100010, 4402, 0, 1000}), "");
  EXPECT_EQ(Refused(places, {1001, 1001, 4401}), "tlcached: no PIN prompt for process 4401 of uid 1001: all " +
                                                     std::to_string(kUserPrompts) + " prompt places are taken\n");
  now += 1;
  EXPECT_EQ(Refused(places, sameOwner), line + " (4 more refused since)\n");
  EXPECT_EQ(Refused(places, sameOwner), "");
  places.CancelAll();
}

// Refusals of one user's uids share its line a minute: those of a requester
// gone before it was served, and those of the subordinate uids of a user
// whose share is full.
TEST(PromptPlaces, SubordinateUids_RefusalLinesOnceAMinutePerUser) {
  int64_t now = 7'000'000;
  {
    ScriptedBackend backend;
    PromptPlaces::Seams seams;
    seams.nowMs = [&now] { return now; };
    seams.requester = [](pid_t, uid_t, uint64_t) { return std::optional<pinprompt::Requester>(); };
    PromptPlaces places(backend, 60, kUserPrompts, seams);
    const std::string line =
        "tlcached: no PIN prompt for process 4400 of uid 1000: it is not the process that connected, or is gone";
    EXPECT_EQ(Refused(places, {1000, 1000, 4400, 1, 1000}), line + "\n");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Refused(places, {1000, 1000, 4400, 1, 1000}), "");
    now += PromptPlaces::kRefusalLineMs;
    EXPECT_EQ(Refused(places, {1000, 1000, 4400, 1, 1000}), line + " (3 more refused since)\n");
  }
  ScriptedBackend backend;
  for (int i = 0; i < kUserPrompts; ++i) backend.Push({Outcome::kEntered, "", true});
  PromptPlaces::Seams seams = Displays();
  seams.nowMs = [&now] { return now; };
  PromptPlaces places(backend, 60, 16, seams);
  const auto subordinate = [](uid_t uid) {
    Peer peer{uid, uid, static_cast<pid_t>(uid), 1, uid};
    peer.users.Add(1000);
    return peer;
  };
  std::vector<std::unique_ptr<Requester>> holders;
  for (int i = 0; i < kUserPrompts; ++i) holders.push_back(std::make_unique<Requester>(places, subordinate(100001 + i)));
  ASSERT_TRUE(PollUntil([&] { return places.OpenCount() == kUserPrompts; }));
  const std::string first = Refused(places, subordinate(100010));
  EXPECT_NE(first.find("of uid 100010: "), std::string::npos) << first;
  for (uid_t uid = 100011; uid < 100016; ++uid) EXPECT_EQ(Refused(places, subordinate(uid)), "");
  places.CancelAll();
}

// Past the table of recent refusals, owners share one line a minute with
// the count of theirs not told; an owner told on that line waits out its
// minute even once it finds room in the table, and the counts of owners
// dropped from the table are told, not lost.
TEST(PromptPlaces, PlacesCannotBeClaimed_RefusalLinesPastTheTableFoldAndLoseNoCount) {
  ScriptedBackend backend;
  int64_t now = 7'000'000;
  PromptPlaces::Seams seams = Displays();
  seams.nowMs = [&now] { return now; };
  PromptPlaces places(backend, 60, 0, seams);  // every request refused
  const auto peer = [](uid_t uid) { return Peer{uid, uid, static_cast<pid_t>(uid)}; };
  const auto line = [](uid_t uid, const std::string& more = "") {
    return "tlcached: no PIN prompt for process " + std::to_string(uid) + " of uid " + std::to_string(uid) +
           ": all 0 prompt places are taken" + more + "\n";
  };

  // The table filled, one owner holding back two refusals.
  ::testing::internal::CaptureStderr();
  for (uid_t owner = 10000; owner < 10000 + PromptPlaces::kRefusalOwners; ++owner) {
    std::vector<uint8_t> cipher;
    ASSERT_EQ(places.Ask(peer(owner), 1, owner, &cipher), UXC_NO_PROMPT);
  }
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')), PromptPlaces::kRefusalOwners);
  EXPECT_EQ(Refused(places, peer(10000)), "");
  EXPECT_EQ(Refused(places, peer(10000)), "");

  // Owners past the table: one line in the minute.
  now += PromptPlaces::kRefusalLineMs / 2;
  EXPECT_EQ(Refused(places, peer(30000)), line(30000));
  EXPECT_EQ(Refused(places, peer(30000)), "");
  EXPECT_EQ(Refused(places, peer(30000)), "");
  EXPECT_EQ(Refused(places, peer(30001)), "");

  // The table's owners told a minute ago make room, their counts kept.
  now += PromptPlaces::kRefusalLineMs / 2;
  EXPECT_EQ(Refused(places, peer(30002)), line(30002));
  EXPECT_EQ(Refused(places, peer(30000)), "");  // told half a minute ago
  now += PromptPlaces::kRefusalLineMs / 2;
  EXPECT_EQ(Refused(places, peer(30000)),
            line(30000, " (1 more refused since) (5 more refused since for owners past the refusal table)"));
  EXPECT_EQ(Refused(places, peer(30003)), line(30003));
}

}  // namespace
}  // namespace tl::cached
