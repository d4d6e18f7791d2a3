// One module call of a card operation with the card-edge recovery: a call
// answered DRXCARD_WRONGCARDEDGE identifies the card edge again and runs once
// more (with the module the connection is bound to then); its answer stands.
#pragma once

#include <type_traits>
#include <utility>

#include "layer.h"

namespace tl::drxh {

// The entry point `Field` of the module, called with the context and args;
// DRXH_ERROR when the module does not export it.
template <auto Field, typename... Args>
int32_t Invoke(const DRXCARDFunc& module, DRXCARDContext* dc, Args&&... args) {
  const auto fn = module.entries.*Field;
  if (fn == nullptr) return DRXH_ERROR;
  return fn(dc, std::forward<Args>(args)...);
}

// What one module call with the recovery gave: the module's answer, or the
// layer code of a failed refresh (refreshFailed; never to be mapped again).
struct ModuleAnswer {
  int32_t code = DRXH_ERROR;
  bool refreshFailed = false;
  [[nodiscard]] int32_t Mapped(CallSite where = CallSite::Here()) const {
    return refreshFailed ? code : DRXCodeRet(code, where);
  }
};

// call is call(const DRXCARDFunc&) or call(const DRXCARDFunc&,
// DRXCARDContext*) answering a module code. A connection without a bound
// module answers DRXH_ERROR. initialise: the refresh initialises the module
// bound anew (RefreshCardEdge's flag).
template <typename Call>
ModuleAnswer CallModule(int32_t cnx, DRXCARDContext* dc, int initialise, Call&& call) {
  auto once = [&](const DRXCARDFunc& m) -> int32_t {
    if constexpr (std::is_invocable_v<Call&, const DRXCARDFunc&, DRXCARDContext*>)
      return call(m, dc);
    else
      return call(m);
  };
  const DRXCARDFunc* module = ModuleOf(cnx);
  if (module == nullptr) return {DRXH_ERROR, false};
  int32_t rc = once(*module);
  if (rc != DRXCARD_WRONGCARDEDGE) return {rc, false};
  if (int32_t refresh = RefreshCardEdge(cnx, dc, initialise); refresh != 0) return {refresh, true};
  module = ModuleOf(cnx);
  if (module == nullptr) return {DRXH_ERROR, false};
  return {once(*module), false};
}

// The module's answer (or a failed refresh's code) without re-initialising
// a module bound anew.
template <typename Call>
int32_t CallWithEdgeRecovery(int32_t cnx, DRXCARDContext* dc, Call&& call) {
  return CallModule(cnx, dc, 0, std::forward<Call>(call)).code;
}

// The transaction of a member with steps of its own, with its context copy:
// Begin begins it and copies the connection; the context is stored back
// (unless Keep was called) and the transaction ended with the forget-applet
// flag given when the holder goes, or by End, which answers EndTransaction's
// result.
class HeldTransaction {
 public:
  HeldTransaction(uint32_t handle, int32_t cnx, int forgetApplet = 1)
      : handle_(handle), cnx_(cnx), forgetApplet_(forgetApplet) {}
  ~HeldTransaction() { (void)End(); }
  HeldTransaction(const HeldTransaction&) = delete;
  HeldTransaction& operator=(const HeldTransaction&) = delete;
  [[nodiscard]] int32_t Begin();
  int32_t End();
  void Keep() { keep_ = true; }
  DRXCARDContext* context() { return &dc_; }

 private:
  uint32_t handle_;
  int32_t cnx_;
  int forgetApplet_;
  bool begun_ = false;
  bool copied_ = false;
  bool keep_ = false;
  DRXCARDContext dc_{};
};

}  // namespace tl::drxh
