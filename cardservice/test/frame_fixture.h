// Fixture of the card-operation tests: the layer on the fake PC/SC with the
// fake module bound to one connection, and recording doubles of the
// authentication and logout drivers in the frame's driver slots.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "frame.h"
#include "layer_fixture.h"

namespace tl::drxh::testing {

struct AuthCall {
  int32_t handle, usage, keyRef;
  bool pin;
  uint32_t pinLength;
  int32_t prompt, cacheType, flush, retry;
  bool operator==(const AuthCall&) const = default;
};
struct LogoutCall {
  int32_t handle, keyRef, usage, internal;
  bool operator==(const LogoutCall&) const = default;
};

// What the doubles saw and answer (one queued answer per call, then 0).
struct AuthDoubles {
  std::vector<AuthCall> auths;
  std::vector<LogoutCall> logouts;
  std::vector<std::pair<int32_t, int32_t>> flushes;  // handle, flush flag
  std::deque<int32_t> answers;
  static AuthDoubles& Get() {
    static AuthDoubles d;
    return d;
  }
  static int32_t Authenticate(int32_t handle, int32_t usage, int32_t keyRef, const uint8_t* pin, uint32_t pinLength,
                              int32_t prompt, int32_t cacheType, int32_t flush, int32_t retry) {
    AuthDoubles& d = Get();
    d.auths.push_back({handle, usage, keyRef, pin != nullptr, pinLength, prompt, cacheType, flush, retry});
    if (d.answers.empty()) return DRXH_OK;
    const int32_t rc = d.answers.front();
    d.answers.pop_front();
    return rc;
  }
  static int32_t Logout(int32_t handle, int32_t keyRef, int32_t usage, int32_t internal) {
    Get().logouts.push_back({handle, keyRef, usage, internal});
    return DRXH_OK;
  }
  static int32_t Flush(int32_t handle, int32_t flag) {
    Get().flushes.emplace_back(handle, flag);
    return DRXH_OK;
  }
};

class FrameTest : public LayerTest {
 protected:
  void SetUp() override {
    module_ = &Module();
    module_->Reset();
    Chooser().Reset();
    AuthDoubles::Get() = {};
    saved_ = Drivers();
    Drivers() = {&AuthDoubles::Authenticate, &AuthDoubles::Logout, &AuthDoubles::Flush};
  }
  void TearDown() override {
    Drivers() = saved_;
    LayerTest::TearDown();
  }
  // The layer with the fake module and one connection to a silent card.
  void Connect(const std::string& settings = "") {
    Start({FakeLibrary()}, settings);
    InsertSilentCard();
    ASSERT_EQ(DRXHConnectEx(&handle_, kReader, static_cast<uint32_t>(std::strlen(kReader)), 0, 1), 0);
    module_->ClearCalls();
  }
  // The bound module's entry table, to take entry points away.
  ModuleEntries& Entries() { return L().modules[static_cast<size_t>(L().cnx[handle_].module)].entries; }
  static AuthDoubles& Auth() { return AuthDoubles::Get(); }

  fakemodule::Script* module_ = nullptr;
  DRXHCnxHandle handle_ = DRXH_NO_CONNECTION;
  FrameDrivers saved_;
};

}  // namespace tl::drxh::testing
