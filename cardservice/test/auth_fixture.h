// Fixture of the authentication and logout tests: the layer on the fake
// PC/SC with the fake card module, a real tlcached, a PIN prompt program in
// the test's install root that counts its runs, the message stand-in's
// scripted answers and the PIN-cache policy in the registry. The stand-in
// takes its answers in call order per process and the layer reads the
// caching switch once per process: CTest runs each test in a process of its
// own.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "layer_fixture.h"

namespace tl::drxh::testing {

inline const char* const kErrMesKey = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\ErrMes]\n";

class AuthTest : public LayerTest {
 protected:
  void SetUp() override {
    module_ = &Module();
    module_->Reset();
    Chooser().Reset();
    // The card's single PIN credential: 6 to 8 characters, weak PINs allowed.
    module_->SetCredentials(3, 24, 1);
    module_->SetAttribute(214, 6);
    module_->SetAttribute(213, 8);
    module_->SetAttribute(212, 0);
  }

  // settings: values under the layer's key; policy: values of the PIN-cache
  // policy key (none: caching off); answers: the message stand-in's script.
  void StartLayer(const std::string& settings = "", const std::string& policy = "", const std::string& answers = "") {
    std::string extra;
    if (!policy.empty()) extra += std::string(kPolicyKey) + policy + "\n";
    if (!answers.empty()) extra += std::string(kErrMesKey) + "\"Answers\"=\"" + answers + "\"\n\n";
    Start({FakeLibrary()}, settings, extra);
  }

  // The prompt program: records each run and prints the PIN (exit 1: the
  // user cancelled).
  void InstallPrompt(const std::string& pin, bool cancel = false) { cached::testing::InstallPinPrompt(pin, cancel); }
  int Prompts() const { return cached::testing::PromptRuns(); }

  DRXHCnxHandle Connect(const char* reader = kReader) {
    DRXHCnxHandle handle = DRXH_NO_CONNECTION;
    EXPECT_EQ(DRXHConnectEx(&handle, reader, static_cast<uint32_t>(std::strlen(reader)), 0, 1), 0);
    module_->ClearCalls();
    return handle;
  }
  int CallsOf(const std::string& entry) const {
    const auto calls = module_->Calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), entry));
  }
  static int32_t Pin(DRXHCnxHandle handle, int32_t keyRef, const std::string& pin, int32_t usage = 4,
                     int32_t prompt = 1) {
    return DRXHAuthenticate(handle, usage, keyRef, reinterpret_cast<const uint8_t*>(pin.data()),
                            static_cast<uint32_t>(pin.size()), prompt);
  }
  static int32_t Cached(DRXHCnxHandle handle, int32_t keyRef = 1, int32_t usage = 4) {
    int32_t cached = -1;
    EXPECT_EQ(AuthIsCached(static_cast<int32_t>(handle), usage, keyRef, &cached), 0);
    return cached;
  }

  fakemodule::Script* module_ = nullptr;
};

}  // namespace tl::drxh::testing
