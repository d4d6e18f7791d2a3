// A link-time fake of the DRXH* API (cardservice/include/drxhat.h) for unit
// tests of the layer's callers. A test links tl_drxhfake in place of
// libdrxhat and scripts the card through tl::drxhfake::Fake():
//
//   auto& card = tl::drxhfake::Fake();
//   card.Reset();
//   card.Answer("DRXHConnect", {DRXH_CARD_STATE_EMPTY});
//   card.Service(22).Text(0x01, "Ann Tester");
//
// Each function answers the next code queued for it by Answer() when there
// is one (writing nothing), else what the scripted card holds. Every call is
// recorded as a line: the function's name, and for some the arguments that
// matter ("DRXHSetSilentMode 1", "DRXHReadValue 01 size").
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drxhat.h"

namespace tl::drxhfake {

using Bytes = std::vector<uint8_t>;

// A queued answer that lets the call run as scripted (to fail a later call).
inline constexpr int32_t kPass = INT32_MIN;

// One value of a container.
struct Value {
  int32_t code = DRXH_OK;               // the size query's answer
  Bytes bytes;
  std::optional<uint32_t> sizeAnswer;   // a size to answer in place of bytes.size()
  int32_t readCode = DRXH_OK;           // the read's answer
  bool pin = false;                     // needs the PIN: see Card::prompt
};

// A container selected by AID or by service: its tags in order and values.
struct Container {
  int32_t selectCode = DRXH_OK;
  int32_t tagListCode = DRXH_OK;
  Bytes tags;
  std::map<uint8_t, Value> values;
  // A text value (its tag appended to the tag list).
  Container& Text(uint8_t tag, const std::string& text);
  Container& Raw(uint8_t tag, Bytes bytes);
  // A value whose size query answers code (tag listed).
  Container& Code(uint8_t tag, int32_t code);
  // A text value behind the PIN.
  Container& Guarded(uint8_t tag, const std::string& text);
};

struct Card {
  // Connection.
  DRXHCnxHandle nextHandle = 7;
  int32_t openConnections = 0;
  // Written to the handle by a DRXHConnect whose queued answer is not 0
  // (the layer's PIN-pad clock failure).
  DRXHCnxHandle handleOnFailure = DRXH_NO_CONNECTION;
  bool silent = false;
  // A PIN-guarded value: read when pinVerified, else NOT_AUTHENTICATED when
  // silent, else the prompt's answer (CANCELLED by default; 0 verifies).
  bool pinVerified = false;
  int32_t prompt = DRXH_CANCELLED;
  int prompts = 0;

  // PIN state.
  int32_t pinTries = 3;
  // Last PIN bytes the PIN calls received ("old|new" for a change).
  std::string lastPin;

  // Properties.
  Bytes cuid;
  Bytes atr;
  std::optional<std::string> manufacturer, model;  // nullopt: answer 0, write nothing
  std::optional<uint32_t> minPin, maxPin, weakPin;   // nullopt: answer 0, write nothing
  uint32_t cac = 0, piv = 0, standalone = 0, unlockAllowed = 0, clearAllowed = 0;
  uint32_t cardManagerState = 1;
  int32_t minKey = 1024, maxKey = 2048;
  int32_t cardStatus = DRXH_CARD_STATE_PRESENT;

  // Credentials: ids by (family, type); attributes by (id, attribute).
  std::map<std::pair<int32_t, int32_t>, std::vector<uint32_t>> credentials;
  std::map<std::pair<uint32_t, int32_t>, Bytes> attributes;
  std::vector<std::string> updates;  // "<id>/<attribute>=<text>"
  // DRXHInitCredential adds the next identifier to its (family, type) list;
  // DRXHDeleteCredential takes an identifier out of every list with its
  // attributes. States by identifier (DRXHGetCredentialProperties; else 0).
  uint32_t nextCredential = 0x100;
  std::map<uint32_t, int32_t> states;

  // Demographic applets: the 516-byte records back to back.
  Bytes appletRecords;
  uint32_t appletCount = 0;
  void AddApplet(const Bytes& aid, const std::string& name);

  // Containers.
  std::map<Bytes, Container> byAid;
  std::map<int32_t, Container> byService;
  const Container* selected = nullptr;
};

class FakeLayer {
 public:
  void Reset();
  Card& card() { return card_; }
  Container& Aid(const Bytes& aid) { return card_.byAid[aid]; }
  Container& Service(int32_t service) { return card_.byService[service]; }
  void Answer(const std::string& function, std::vector<int32_t> codes);
  // The calls made since Reset() or ClearCalls().
  const std::vector<std::string>& Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }
  // The calls whose line starts with the prefix.
  size_t Count(const std::string& prefix) const;

  // For the fake's functions: records the call and pops a queued answer.
  std::optional<int32_t> Enter(const std::string& line, const std::string& function);

 private:
  Card card_;
  std::vector<std::string> calls_;
  std::map<std::string, std::deque<int32_t>> answers_;
};

FakeLayer& Fake();

// True when DRXHConnect binds to this fake, not to a libdrxhat.
bool FakeIsLinked();

}  // namespace tl::drxhfake
