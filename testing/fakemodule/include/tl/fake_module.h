// Control of the fake card module and the fake chooser (test doubles of the
// card-service layer): the test opens the same library the layer bound and
// scripts it through the exported TlFakeModuleScript / TlFakeChooserScript.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "drxcard.h"

namespace tl::fakemodule {

// The fake module's script: what each entry point answers and what it saw.
class Script {
 public:
  void Reset() {
    std::lock_guard lock(mu_);
    calls_.clear();
    answers_.clear();
    cuid_ = {0x40, 0x90, 0x78, 0x61, 0x01, 0x23, 0x11, 0x22, 0x33, 0x44};
    initialize_ = {};
    credentials_.clear();
    attributes_.clear();
    flags_.clear();
    right_ = -1;
    questions_.clear();
    bytes_.clear();
    hooks_.clear();
  }
  // Runs hook at each call of the entry point, before the call answers.
  void OnCall(const std::string& entry, std::function<void()> hook) {
    std::lock_guard lock(mu_);
    hooks_[entry] = std::move(hook);
  }
  // Number of credentials EnumCredentials answers for a family and type.
  void SetCredentials(int32_t family, int32_t type, uint32_t count) {
    std::lock_guard lock(mu_);
    credentials_[{family, type}] = count;
  }
  uint32_t Credentials(int32_t family, int32_t type) {
    std::lock_guard lock(mu_);
    auto it = credentials_.find({family, type});
    return it == credentials_.end() ? 0 : it->second;
  }
  // One-byte attribute values DataTypeRead answers (any credential).
  void SetAttribute(int32_t attribute, uint8_t value) {
    std::lock_guard lock(mu_);
    attributes_[attribute] = value;
  }
  bool Attribute(int32_t attribute, uint8_t* value) {
    std::lock_guard lock(mu_);
    auto it = attributes_.find(attribute);
    if (it == attributes_.end()) return false;
    *value = it->second;
    return true;
  }
  // Named flags ("cac", "piv") the Is...Card entry points answer.
  void SetFlag(const std::string& name, uint32_t value) {
    std::lock_guard lock(mu_);
    flags_[name] = value;
  }
  uint32_t Flag(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = flags_.find(name);
    return it == flags_.end() ? 0 : it->second;
  }
  // The access right GetActionAccessRight writes (-1: it writes none), and
  // the (action, credential) pairs it was asked.
  void SetRight(int32_t right) {
    std::lock_guard lock(mu_);
    right_ = right;
  }
  int32_t AskRight(uint32_t action, uint32_t credential) {
    std::lock_guard lock(mu_);
    questions_.emplace_back(action, credential);
    return right_;
  }
  std::vector<std::pair<uint32_t, uint32_t>> Questions() {
    std::lock_guard lock(mu_);
    return questions_;
  }
  // Byte strings by name: multi-byte attribute values ("attr<id>"), what a
  // module answers or saw (see fake_module.cpp).
  void SetBytes(const std::string& name, std::vector<uint8_t> value) {
    std::lock_guard lock(mu_);
    bytes_[name] = std::move(value);
  }
  bool Bytes(const std::string& name, std::vector<uint8_t>* value) {
    std::lock_guard lock(mu_);
    auto it = bytes_.find(name);
    if (it == bytes_.end()) return false;
    *value = it->second;
    return true;
  }
  // Queues answers of one entry point, used one per call; then 0.
  void Answer(const std::string& entry, std::vector<int32_t> codes) {
    std::lock_guard lock(mu_);
    for (int32_t c : codes) answers_[entry].push_back(c);
  }
  void SetCuid(std::vector<uint8_t> cuid) {
    std::lock_guard lock(mu_);
    cuid_ = std::move(cuid);
  }
  std::vector<uint8_t> Cuid() {
    std::lock_guard lock(mu_);
    return cuid_;
  }
  // The entry points called, in order.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  struct Initialize {
    uint8_t readBlock = 0;
    uint8_t updateBlock = 0;
    std::string manufacturer;
    std::string model;
  };
  void SetInitialize(uint8_t read, uint8_t update, std::string manufacturer, std::string model) {
    std::lock_guard lock(mu_);
    initialize_ = {read, update, std::move(manufacturer), std::move(model)};
  }
  Initialize LastInitialize() {
    std::lock_guard lock(mu_);
    return initialize_;
  }

  // Records the call and answers the next queued code (0 when none).
  int32_t Call(const char* entry, PDRXCARDContext) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      auto it = hooks_.find(entry);
      if (it != hooks_.end()) hook = it->second;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    calls_.push_back(entry);
    auto it = answers_.find(entry);
    if (it == answers_.end() || it->second.empty()) return 0;
    const int32_t code = it->second.front();
    it->second.pop_front();
    return code;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, std::deque<int32_t>> answers_;
  std::vector<uint8_t> cuid_ = {0x40, 0x90, 0x78, 0x61, 0x01, 0x23, 0x11, 0x22, 0x33, 0x44};
  Initialize initialize_;
  std::map<std::pair<int32_t, int32_t>, uint32_t> credentials_;
  std::map<int32_t, uint8_t> attributes_;
  std::map<std::string, uint32_t> flags_;
  int32_t right_ = -1;
  std::vector<std::pair<uint32_t, uint32_t>> questions_;
  std::map<std::string, std::vector<uint8_t>> bytes_;
  std::map<std::string, std::function<void()>> hooks_;
};

// The fake chooser's script: the edge and code it answers, the flags it saw.
struct ChooserScript {
  std::mutex mu;
  uint32_t edge = 0;
  std::deque<int32_t> answers;  // one per call, then 0
  std::vector<std::pair<uint32_t, uint32_t>> flags;  // drop, force per call
  void Reset() {
    std::lock_guard lock(mu);
    edge = 0;
    answers.clear();
    flags.clear();
  }
};

}  // namespace tl::fakemodule

extern "C" {
typedef tl::fakemodule::Script* (*TlFakeModuleScriptFn)(void);
typedef tl::fakemodule::ChooserScript* (*TlFakeChooserScriptFn)(void);
__attribute__((visibility("default"))) tl::fakemodule::Script* TlFakeModuleScript(void);
__attribute__((visibility("default"))) tl::fakemodule::ChooserScript* TlFakeChooserScript(void);
}
