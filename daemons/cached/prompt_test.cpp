#include "prompt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tl/test_support.h"
#include "uxcache.h"

namespace tl::cached {
namespace {

using pinprompt::Outcome;
using pinprompt::ScriptedBackend;

const Peer kPeer{1000, 1000, 4321};
const Peer kRootPeer{0, 0, 4321};

TEST(PromptPlaces, Ask_RefusalsOpenNoPrompt) {
  ScriptedBackend backend;
  backend.Push({Outcome::kEntered, "1234", false});
  PromptPlaces places(backend, 60);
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
    PromptPlaces places(backend, 60);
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

// Root is held to no share of its own: it can take every place, and the
// prompt after the last is refused at once.
TEST(PromptPlaces, Ask_PromptPastTheLastPlaceRefusedAtOnce) {
  ScriptedBackend backend;
  for (int i = 0; i < PromptPlaces::kPlaces; ++i) backend.Push({Outcome::kEntered, "", true});
  PromptPlaces places(backend, 60);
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
  PromptPlaces places(backend, 60);
  std::vector<std::thread> held;
  for (int i = 0; i < kUserPrompts; ++i)
    held.emplace_back([&] {
      std::vector<uint8_t> cipher;
      (void)places.Ask(kPeer, 1, 4321, &cipher);
    });
  ASSERT_TRUE(tl::testing::PollUntil([&] { return places.OpenCount() == kUserPrompts; }));

  backend.Push({Outcome::kEntered, "1234", false});
  std::vector<uint8_t> cipher;
  EXPECT_EQ(places.Ask(kPeer, 1, 4321, &cipher), UXC_NO_PROMPT);
  const Peer other{1001, 1001, 4400};
  EXPECT_EQ(places.Ask(other, 1, 4400, &cipher), UXC_OK);
  places.CancelAll();
  for (auto& t : held) t.join();
}

}  // namespace
}  // namespace tl::cached
