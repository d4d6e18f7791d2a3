// The built PIV module driven as the card-service layer drives it: opened by
// path, bound to a connection of libdrxcom on a reader, every operation in a
// PC/SC transaction. Shared by the end-to-end test and the APDU bench.
#pragma once

#include <dlfcn.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "drxcard.h"
#include "drxcom.h"
#include "piv_registry.h"
#include "registry_fixture.h"

namespace tl::piv::testing {

// The PIV data model and application of the discovery configuration.
inline tl::gsc::testing::RegistryFixture PivModuleRegistry() { return PivRegistry(); }

// Owns a PC/SC context, a card connection and the loaded module, and passes one DRXCARDContext to
// the entry points. Open comes first, then Bind, then the operations. Each operation looks its
// entry point up by name and runs it through Op. Close undoes it all and may be called more than
// once.
class ModuleSession {
 public:
  ModuleSession() = default;
  ~ModuleSession() { Close(); }
  // A copy would close the same handles twice, so copying is ruled out.
  ModuleSession(const ModuleSession&) = delete;
  ModuleSession& operator=(const ModuleSession&) = delete;

  // Connects to the reader and opens the module; false with why set.
  bool Open(const char* modulePath, const std::string& reader) {
    // A failure at any step leaves the earlier handles set, and Close, at the latest from the
    // destructor, releases them.
    if (drxcomEstablishContext(&context_) != 0) return Fail("drxcomEstablishContext");
    if (drxcomCardConnectProtocol(context_, &card_, DRXCOM_SHARE_SHARED, 0, reader.c_str()) != 0)
      return Fail("drxcomCardConnectProtocol");
    // Loading runs the module's constructor, which reads the registry, so the registry must exist
    // by now. RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test.
    module_ = dlopen(modulePath, RTLD_NOW | RTLD_LOCAL);
    if (module_ == nullptr) return Fail(dlerror());
    ctx_.cardHandle = static_cast<uint32_t>(card_);
    ctx_.contextHandle = static_cast<uint32_t>(context_);
    ctx_.dataCacheHandle = DRXCARD_NO_CACHE_HANDLE;
    ctx_.loginCacheHandle = DRXCARD_NO_CACHE_HANDLE;
    ctx_.layerFlag = -1;
    return true;
  }

  // The layer's binding of a new connection: connect, the card identifier
  // read on a fresh record, card removal when the card is fresh, initialize.
  int32_t Bind(bool freshCard) {
    // Connect is the one entry point in Bind that runs outside a transaction.
    if (int32_t rc = Fn<int32_t (*)(PDRXCARDContext)>("DRXCARDConnect")(&ctx_); rc != 0) return rc;
    using PropertiesFn = int32_t (*)(PDRXCARDContext, uint8_t*, uint32_t*, void*, void*, void*, void*);
    uint8_t cuid[DRXCARD_ID_FIELD_SIZE];
    // Goes in as the buffer's capacity and comes back as the identifier's length.
    uint32_t length = sizeof cuid;
    if (int32_t rc = Op([&] {
          return Fn<PropertiesFn>("DRXCARDGetCardProperties")(&ctx_, cuid, &length, nullptr, nullptr, nullptr,
                                                              nullptr);
        });
        rc != 0)
      return rc;
    // The identifier is put into the context before card removal and initialize, since both calls
    // receive that context.
    std::memcpy(ctx_.cuid, cuid, length);
    ctx_.cuidLength = length;
    if (freshCard) {
      if (int32_t rc = Op([&] { return Fn<int32_t (*)(PDRXCARDContext)>("DRXCARDCardRemoval")(&ctx_); }); rc != 0)
        return rc;
    }
    using InitFn = int32_t (*)(PDRXCARDContext, uint8_t, uint8_t, const char*, uint32_t, const char*, uint32_t,
                               uint32_t);
    // Each 7 is the length of the string before it and must change with it.
    return Op([&] { return Fn<InitFn>("DRXCARDInitialize")(&ctx_, 0, 0, "Tolvane", 7, "Sim PIV", 7, 0); });
  }

  int32_t Enum(int32_t family, std::vector<uint32_t>* ids) {
    using EnumFn = int32_t (*)(PDRXCARDContext, int32_t, int32_t, uint32_t*, int32_t*, int32_t*, uint32_t*);
    // The first call passes no arrays and only learns the count. The second fills ids, which has
    // been sized to that count. Each runs in its own transaction.
    uint32_t count = 0;
    if (int32_t rc = Op([&] {
          return Fn<EnumFn>("DRXCARDEnumCredentials")(&ctx_, family, -1, nullptr, nullptr, nullptr, &count);
        });
        rc != 0)
      return rc;
    ids->assign(count, 0);
    return Op([&] {
      return Fn<EnumFn>("DRXCARDEnumCredentials")(&ctx_, family, -1, ids->data(), nullptr, nullptr, &count);
    });
  }

  int32_t Login(const std::vector<uint8_t>& pin) {
    using LoginFn = int32_t (*)(PDRXCARDContext, int32_t, const uint8_t*, uint32_t);
    return Op([&] { return Fn<LoginFn>("DRXCARDLogin")(&ctx_, 1, pin.data(), static_cast<uint32_t>(pin.size())); });
  }

  int32_t ReadAttribute(uint32_t credential, int32_t attribute, std::vector<uint8_t>* out) {
    using ReadFn = int32_t (*)(PDRXCARDContext, uint32_t, int32_t, uint8_t*, uint32_t*);
    // Starts with 8192 bytes of room and is then cut to the length the module reports. On an error
    // the vector comes back empty, so stale bytes cannot pass for a result.
    out->assign(8192, 0);
    uint32_t length = static_cast<uint32_t>(out->size());
    const int32_t rc =
        Op([&] { return Fn<ReadFn>("DRXCARDDataTypeRead")(&ctx_, credential, attribute, out->data(), &length); });
    out->resize(rc == 0 ? length : 0);
    return rc;
  }

  // A private-key entry point (DRXCARDRSAPrivateSign, ...Decrypt, ...RawPrivateSign).
  int32_t KeyOp(const char* entry, uint32_t credential, const std::vector<uint8_t>& data, std::vector<uint8_t>* out) {
    using KeyFn = int32_t (*)(PDRXCARDContext, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*);
    // 512 bytes hold the result of an RSA key of up to 4096 bits; a 2048-bit key gives a signature
    // of 256 bytes.
    out->assign(512, 0);
    uint32_t length = static_cast<uint32_t>(out->size());
    const int32_t rc = Op([&] {
      return Fn<KeyFn>(entry)(&ctx_, credential, data.data(), static_cast<uint32_t>(data.size()), out->data(),
                              &length);
    });
    out->resize(rc == 0 ? length : 0);
    return rc;
  }

  // One card operation inside a PC/SC transaction, as the layer runs it.
  int32_t Op(const std::function<int32_t()>& call) {
    // If the transaction cannot start, the call is not run and the caller sees a communication
    // error. Otherwise the call's own result is returned, whatever ending the transaction reports.
    if (drxcomCardBeginTransaction(context_, card_) != 0) return DRXCARD_COMMUNICATIONERROR;
    const int32_t rc = call();
    (void)drxcomCardEndTransaction(context_, card_);
    return rc;
  }

  // F must match the entry point's real signature, because the cast from dlsym's untyped pointer
  // lets the compiler check nothing. The module must be open.
  template <typename F>
  F Fn(const char* name) {
    return reinterpret_cast<F>(dlsym(module_, name));
  }

  // A reference to the live context: a change made through it is seen by the next entry point
  // called.
  DRXCARDContext& ctx() { return ctx_; }
  const std::string& why() const { return why_; }

  void Close() {
    // The module is disconnected and unloaded while the card connection and the context still
    // exist, then those are released, card before context. Resetting the members makes a second
    // Close, such as the destructor's after TearDown, do nothing.
    if (module_ != nullptr) {
      (void)Fn<int32_t (*)(PDRXCARDContext)>("DRXCARDDisconnect")(&ctx_);
      (void)Fn<int32_t (*)()>("DRXCARDCacheEnd")();
      dlclose(module_);
      module_ = nullptr;
    }
    if (card_ >= 0) (void)drxcomCardDisconnect(context_, card_);
    if (context_ >= 0) (void)drxcomReleaseContext(context_);
    card_ = -1;
    context_ = -1;
  }

 private:
  bool Fail(const char* what) {
    // Copies the text, since dlerror's buffer may be overwritten by a later call.
    why_ = what != nullptr ? what : "";
    return false;
  }

  // A value of -1 marks a handle as not open, and Close releases only those of zero or more.
  DRXCOMCONTEXT context_ = -1;
  VirtualCardDataID card_ = -1;
  void* module_ = nullptr;
  DRXCARDContext ctx_{};
  std::string why_;
};

// Waits (bounded) until the reader reports a card.
inline bool WaitForCard(const std::string& reader) {
  // Uses a context of its own, so it can run before a session is opened.
  DRXCOMCONTEXT context = -1;
  if (drxcomEstablishContext(&context) != 0) return false;
  uint32_t state = DRXCOM_STATE_UNAWARE;
  bool present = drxcomGetCardState(context, 0, reader.c_str(), &state) == 0;
  // The state goes back in as the last one known. Rounds 0 to 19 may each wait with a timeout of
  // 10000; at round 20, or on a failed call, present turns false and ends the loop.
  for (int round = 0; present && !(state & DRXCOM_STATE_BITS & DRXCOM_STATE_PRESENT); ++round) {
    present = round < 20 && drxcomGetCardState(context, 10000, reader.c_str(), &state) == 0;
  }
  (void)drxcomReleaseContext(context);
  return present;
}

}  // namespace tl::piv::testing
