// Unblocking the PIN: the card's unlock challenge (remembering the PIN
// policy it is checked against) and the change of the unlock code.
#include <cstring>

#include "card_call.h"
#include "layer.h"

namespace tl::drxh {
namespace {

constexpr int32_t kPinFamily = 3;  // module numbering
constexpr int32_t kPinType = 24;
constexpr int32_t kAttrWeakPin = 212;
constexpr int32_t kAttrMaxPinLength = 213;
constexpr int32_t kAttrMinPinLength = 214;
constexpr uint32_t kCredentialRoom = 64;

// A transaction on the connection with its context copy; the context is
// stored back and the transaction ended (forget-applet flag 1) at the end.
class CardTransaction {
 public:
  CardTransaction(uint32_t handle, int32_t cnx) : handle_(handle), cnx_(cnx) {}
  ~CardTransaction() {
    if (!begun_) return;
    (void)SetDRXCARDContext(cnx_, &dc_);
    (void)EndTransaction(handle_, 1);
  }
  CardTransaction(const CardTransaction&) = delete;
  CardTransaction& operator=(const CardTransaction&) = delete;
  int32_t Begin() {
    if (int32_t rc = BeginTransaction(handle_); rc != 0) return rc;
    begun_ = true;
    return GetDRXCARDContext(cnx_, &dc_);
  }
  DRXCARDContext* context() { return &dc_; }

 private:
  uint32_t handle_;
  int32_t cnx_;
  bool begun_ = false;
  DRXCARDContext dc_{};
};

}  // namespace
}  // namespace tl::drxh

using namespace tl::drxh;

extern "C" {

DRXH_API int32_t DRXHUnlockGetChallenge(DRXHCnxHandle handle, int32_t keyReference, uint8_t* challenge,
                                        uint32_t* length) {
  if (!L().ready) return DRXH_ERROR;
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return rc;
  CardTransaction t(handle, cnx);
  if (int32_t rc = t.Begin(); rc != 0) return rc;
  DRXCARDContext* dc = t.context();
  uint32_t ids[kCredentialRoom] = {};
  int32_t types[kCredentialRoom] = {}, families[kCredentialRoom] = {};
  uint32_t count = kCredentialRoom;
  int32_t rc = CallWithEdgeRecovery(cnx, dc, [&](const DRXCARDFunc& m) {
    count = kCredentialRoom;
    return m.entries.DRXCARDEnumCredentials(dc, kPinFamily, kPinType, ids, types, families, &count);
  });
  if (rc != 0) return DRXCodeRet(rc);
  if (count != 1) return DRXH_INVALID_ID;
  // Smallest length, weak-PIN flag, largest length, remembered in this order.
  int32_t policy[3] = {-1, -1, -1};
  const int32_t attributes[3] = {kAttrMinPinLength, kAttrWeakPin, kAttrMaxPinLength};
  for (int i = 0; i < 3; ++i) {
    uint8_t value[255] = {};
    uint32_t valueLength = sizeof value;
    rc = CallWithEdgeRecovery(cnx, dc, [&](const DRXCARDFunc& m) {
      valueLength = sizeof value;
      return m.entries.DRXCARDDataTypeRead(dc, ids[0], attributes[i], value, &valueLength);
    });
    if (rc != 0) return DRXCodeRet(rc);
    if (valueLength < 1 || valueLength > sizeof value) return DRXH_ERROR;
    policy[i] = value[0];
  }
  DRXCnx& c = L().cnx[static_cast<size_t>(cnx)];
  c.pinPolicy[0] = policy[0];
  c.pinPolicy[1] = policy[2];
  c.pinPolicy[2] = policy[1];
  rc = CallWithEdgeRecovery(cnx, dc, [&](const DRXCARDFunc& m) {
    return m.entries.DRXCARDGetUnlockChallenge(dc, keyReference, challenge, length);
  });
  return DRXCodeRet(rc);
}

DRXH_API int32_t DRXHChangeUnlockCode(DRXHCnxHandle handle, const uint8_t* code, uint32_t codeLength,
                                      const uint8_t* newCode, uint32_t newCodeLength, uint32_t flags) {
  if (!L().ready) return DRXH_ERROR;
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return rc;
  const DRXCARDFunc* module = ModuleOf(cnx);
  if (module == nullptr || module->entries.DRXCARDChangeUnlockCode == nullptr) return DRXH_UNKNOWN_CARD;
  CardTransaction t(handle, cnx);
  if (int32_t rc = t.Begin(); rc != 0) return rc;
  DRXCARDContext* dc = t.context();
  return DRXCodeRet(CallWithEdgeRecovery(cnx, dc, [&](const DRXCARDFunc& m) {
    if (m.entries.DRXCARDChangeUnlockCode == nullptr) return DRXCARD_NOTSUPPORTED;
    return m.entries.DRXCARDChangeUnlockCode(dc, code, codeLength, newCode, newCodeLength, flags);
  }));
}

}  // extern "C"
