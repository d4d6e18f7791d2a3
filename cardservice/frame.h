// The card-operation frame: the one procedure every card operation of the
// DRXH* API runs through. In order: the connection is found, the member's
// checks on the bound module run, the PC/SC transaction begins, the
// connection is copied into a local DRXCARDContext, the access right of the
// action is asked (the authorising frame) and the PIN given when the right
// needs it, the module is called with one card-edge recovery, a call denied
// for want of the PIN authenticates once and runs once more (the authorising
// and retry frames), the answer is mapped, the after-success step runs, the
// context is stored back, the transaction ends and the frame logs out again
// when it authenticated itself.
#pragma once

#include <functional>

#include "card_call.h"
#include "layer.h"
#include "pincache.h"

namespace tl::drxh {

enum class Frame {
  kAuthorising,  // access right, PIN, module call, second authentication
  kRetry,        // module call, second authentication only
  kPlain,        // module call only
};

// Action numbers of DRXCARDGetActionAccessRight.
enum Action : uint32_t {
  kActionCreate = 1,
  kActionClearCard = 2,
  kActionDelete = 3,
  kActionTagList = 4,
  kActionKeyGenerationMode = 5,
  kActionGenerateKey = 6,
  kActionAuthCode = 7,
  kActionPrivateKey = 8,
  kActionRead = 9,
  kActionUpdate = 10,
  kActionGeneralAuthenticate = 11,
};

// Credential argument of the access-right question: the current container.
inline constexpr uint32_t kCurrentContainer = UINT32_MAX;
// Default rights (module numbering): no PIN, PIN.
inline constexpr int32_t kRightFree = 200;
inline constexpr int32_t kRightPin = 206;
// The card's PIN.
inline constexpr int32_t kCardPin = 1;

// Rights 205, 206, 207 and 215 need the PIN; every other value does not.
[[nodiscard]] bool RightNeedsPin(int32_t right);

// The module call of a member: answers a module code (DRXH_ERROR when the
// module lacks the entry point; Invoke does that).
using ModuleCall = std::function<int32_t(const DRXCARDFunc&, DRXCARDContext*)>;

struct CardOperation {
  Frame frame = Frame::kAuthorising;
  uint32_t action = 0;
  uint32_t credential = kCurrentContainer;
  int32_t defaultRight = kRightFree;  // without DRXCARDGetActionAccessRight or when it fails
  int32_t usage = kUsageOther;        // cache usage of the authentication and the logout
  bool containerData = false;         // ClearCacheIfNoPin right after the transaction began
  bool storeOnSuccessOnly = false;    // the context goes back to the connection only on 0
  // Before the transaction, on the bound module: a nonzero answer is the
  // member's result (an entry point the member must have).
  std::function<int32_t(const DRXCARDFunc&)> before;
  // Inside the transaction, before the access right: true when an optional
  // entry point is missing; the member then answers 0 without a module call
  // (the hook writes its empty outputs).
  std::function<bool(const DRXCARDFunc&)> absent;
  ModuleCall call;
  // On a 0 answer, before the context is stored back: its result is the
  // member's result.
  std::function<int32_t(int32_t cnx, DRXCARDContext*)> after;
};

// Runs one card operation on the connection handle; the member's result.
// DRXH_INVALID_HANDLE for an unknown handle; BeginTransaction's failure;
// the authentication's failure; a failed card-edge refresh's code; the
// module's answer mapped by DRXCodeRet (a second wrong card edge gives
// DRXH_ERROR, a second denial DRXH_NOT_AUTHENTICATED); the after step's.
[[nodiscard]] int32_t RunCardOperation(uint32_t handle, const CardOperation& op);

// The authentication and logout drivers the frame calls: AuthAuthenticate
// and AuthLogout; a test puts its doubles here and restores them.
struct FrameDrivers {
  decltype(&AuthAuthenticate) authenticate = &AuthAuthenticate;
  decltype(&AuthLogout) logout = &AuthLogout;
  decltype(&AuthFlushCache) flush = &AuthFlushCache;
};
FrameDrivers& Drivers();

// A `before` hook: `code` when the module lacks the entry point `Field`.
template <auto Field>
std::function<int32_t(const DRXCARDFunc&)> Requires(int32_t code) {
  return [code](const DRXCARDFunc& m) { return m.entries.*Field == nullptr ? code : DRXH_OK; };
}

// An `after` hook: the card's content marked modified for every process.
int32_t MarkModified(int32_t cnx, DRXCARDContext*);

// The layer's trace of an export's result; answers the result.
inline int32_t Traced(const char* function, int32_t result, CallSite where = CallSite::Here()) {
  TraceError(function, result, where);
  return result;
}

// When PIN caching is allowed and no PIN of the connection's card is cached
// for key reference 1 and usage "other", frees the connection's login-data
// cache items and looks its handle up again. 0, or the failure of
// SearchCnx or AuthIsCached.
[[nodiscard]] int32_t ClearCacheIfNoPin(uint32_t handle);

}  // namespace tl::drxh
