// The card-operation frame (frame.h) and the login-data clean-up that the
// container-data members run first.
#include "frame.h"

#include "tlcache.h"

namespace tl::drxh {
namespace {

// Cache type of the authentication: 2 (re-use only right after the store)
// for right 205, else 0.
constexpr int32_t kRightPinOnce = 205;
constexpr int32_t kCacheTypeOnce = 2;

// The access right of the operation (module numbering): the module's answer,
// else the default right.
int32_t AccessRight(int32_t cnx, DRXCARDContext* dc, const CardOperation& op) {
  const DRXCARDFunc* module = ModuleOf(cnx);
  if (module == nullptr || module->entries.DRXCARDGetActionAccessRight == nullptr) return op.defaultRight;
  // The start value -1 matters when the module answers success but writes no right:
  // RightNeedsPin(-1) is false, so the operation runs without a PIN.
  int32_t right = -1;
  const int32_t rc = module->entries.DRXCARDGetActionAccessRight(dc, op.action, op.credential, nullptr, nullptr,
                                                                 nullptr, &right, nullptr, nullptr);
  return DRXCodeRet(rc) != DRXH_OK ? op.defaultRight : right;
}

// The frame inside the transaction; *authenticated tells the caller to log
// out at the end.
int32_t InTransaction(uint32_t handle, int32_t cnx, const CardOperation& op, bool* authenticated) {
  if (op.containerData) {
    // The clean-up may change the login cache handle in the connection itself, so it runs before
    // the context is copied from that connection.
    if (int32_t rc = ClearCacheIfNoPin(handle); rc != 0) return rc;
  }
  DRXCARDContext dc;
  if (int32_t rc = GetDRXCARDContext(cnx, &dc); rc != 0) return rc;
  auto storeBack = [&] { (void)SetDRXCARDContext(cnx, &dc); };

  if (op.absent) {
    const DRXCARDFunc* module = ModuleOf(cnx);
    if (module == nullptr) return DRXH_ERROR;
    // With the entry point missing, the operation ends here: no access-right question, no PIN, no
    // module call and no after step.
    if (op.absent(*module)) {
      storeBack();
      return DRXH_OK;
    }
  }

  if (op.frame == Frame::kAuthorising) {
    const int32_t right = AccessRight(cnx, &dc, op);
    if (RightNeedsPin(right)) {
      // The driver gets only the handle, not dc, so the local copy goes back first and is read
      // again afterwards; otherwise the two would drift apart.
      storeBack();
      const int32_t cacheType = right == kRightPinOnce ? kCacheTypeOnce : 0;
      if (int32_t rc = Drivers().authenticate(static_cast<int32_t>(handle), op.usage, kCardPin, nullptr, 0, 1, cacheType,
                                        0, 0);
          rc != 0)
        return rc;
      *authenticated = true;
      // The flag is already set, so a failure here still leads to the logout in RunCardOperation.
      if (int32_t rc = GetDRXCARDContext(cnx, &dc); rc != 0) return rc;
    }
  }

  const ModuleAnswer answer = CallModule(cnx, &dc, 1, op.call);
  // A failed refresh skips both the second authentication and the after step.
  if (answer.refreshFailed) {
    if (!op.storeOnSuccessOnly) storeBack();
    return answer.code;
  }
  int32_t result = answer.Mapped();

  // This also applies after a first authentication: right 206 followed by a denial authenticates
  // twice, the second time with 1 as the last argument. The plain frame hands the denial to the
  // caller.
  if (result == DRXH_NOT_AUTHENTICATED && op.frame != Frame::kPlain) {
    storeBack();
    if (int32_t rc =
            Drivers().authenticate(static_cast<int32_t>(handle), op.usage, kCardPin, nullptr, 0, 1, 0, 0, 1);
        rc != 0)
      return rc;
    *authenticated = true;
    if (int32_t rc = GetDRXCARDContext(cnx, &dc); rc != 0) return rc;
    // Once more, without a card-edge recovery this time.
    const DRXCARDFunc* module = ModuleOf(cnx);
    // The module is looked up again because the recovery in CallModule may have bound the
    // connection to another one.
    result = module == nullptr ? DRXH_ERROR : DRXCodeRet(op.call(*module, &dc));
  }

  // A failing after step replaces the 0, so with storeOnSuccessOnly the context is then not stored
  // either.
  if (result == DRXH_OK && op.after) result = op.after(cnx, &dc);
  if (!op.storeOnSuccessOnly || result == DRXH_OK) storeBack();
  return result;
}

}  // namespace

FrameDrivers& Drivers() {
  static FrameDrivers drivers;
  return drivers;
}

bool RightNeedsPin(int32_t right) {
  return right == 205 || right == 206 || right == 207 || right == 215;
}

int32_t RunCardOperation(uint32_t handle, const CardOperation& op) {
  if (!L().ready) return DRXH_ERROR;
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return rc;
  if (op.before) {
    const DRXCARDFunc* module = ModuleOf(cnx);
    if (module == nullptr) return DRXH_ERROR;
    if (int32_t rc = op.before(*module); rc != 0) return rc;
  }
  if (int32_t rc = BeginTransaction(handle); rc != 0) return rc;
  bool authenticated = false;
  // InTransaction has many early returns; they all come back here, so the transaction is ended
  // once on each path.
  const int32_t result = InTransaction(handle, cnx, op, &authenticated);
  (void)EndTransaction(handle, 1);
  if (authenticated) (void)Drivers().logout(static_cast<int32_t>(handle), kCardPin, op.usage, 1);
  return result;
}

int32_t MarkModified(int32_t cnx, DRXCARDContext*) {
  return CardContentModified(cnx);
}

int32_t HeldTransaction::Begin() {
  if (int32_t rc = BeginTransaction(handle_); rc != 0) return rc;
  // Set before the copy is tried: if the copy fails, End still ends the transaction but stores no
  // context, as copied_ stays false.
  begun_ = true;
  if (int32_t rc = GetDRXCARDContext(cnx_, &dc_); rc != 0) return rc;
  copied_ = true;
  return DRXH_OK;
}

int32_t HeldTransaction::End() {
  if (!begun_) return DRXH_OK;
  // Cleared first, so a second End does nothing and answers 0.
  begun_ = false;
  if (copied_ && !keep_) (void)SetDRXCARDContext(cnx_, &dc_);
  return EndTransaction(handle_, forgetApplet_);
}

int32_t ClearCacheIfNoPin(uint32_t handle) {
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return rc;
  if (IsPinCachingAllowed() == 0) return DRXH_OK;
  int32_t cached = 0;
  if (int32_t rc = AuthIsCached(static_cast<int32_t>(handle), kUsageOther, kCardPin, &cached); rc != 0) return rc;
  if (cached != 0) return DRXH_OK;
  DRXCnx& c = L().cnx[static_cast<size_t>(cnx)];
  if (c.loginCacheHandle != UINT32_MAX) (void)CacheFree(&c.loginCacheHandle);
  // A negative length is caught before the cast, which would turn it into a huge unsigned one.
  if (c.cuidLength < 0 || CacheLookupDataID(c.cuid, static_cast<uint32_t>(c.cuidLength), CACHE_KIND_LOGIN_DATA,
                                            &c.loginCacheHandle) != CACHE_OK)
    c.loginCacheHandle = UINT32_MAX;
  return DRXH_OK;
}

}  // namespace tl::drxh
