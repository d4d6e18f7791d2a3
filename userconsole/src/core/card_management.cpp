/*
 * Carries the console's card session over the card-service calls: Connect obtains the handle, the
 * PIN operations and card queries pass it on, and Disconnect gives it up. Methods that need the
 * handle test connected_ first and answer a fixed value without calling the layer when it is
 * false. GetReaderState asks by reader name instead and works on a closed session. getPinPolicy
 * joins the card's answers with the flags in the snapshot, so those flags must be filled in before
 * it is called.
 */
#include "card_management.h"

#include <openssl/crypto.h>

#include <QByteArray>

#include "secret_text.h"
#include "tlcryptotools.h"

namespace {

constexpr int32_t kCardPin = 1;
constexpr int32_t kFamilyPin = 3;
constexpr int32_t kTypePin = 24;
constexpr int32_t kAttributeMustChange = 217;
constexpr uint32_t kCardManagerLocked = 2;
constexpr uint32_t kUnlockResponseLength = 8;
// What DRXHGetPINPolicies leaves in an output it did not write.
constexpr uint32_t kUnwritten = 0xFFFFFFFFu;

// DRXHPinVerifiedCheck's answer as a TLPinStatus.
struct PinStatusRow {
  int32_t code;
  TLPinStatus status;
};
// A code without a row becomes kPinOtherError in GetPINStatus.
constexpr PinStatusRow kPinStatusRows[] = {
    {DRXH_OK, kPinVerified},
    {DRXH_NOT_INITIALIZED, kPinNotInitialized},
    {DRXH_CARD_LOCKED, kPinLocked},
    {DRXH_NOT_AUTHENTICATED, kPinLoginNeeded},
    {DRXH_INVALID_ID, kPinInvalidId},
};

// DRXHGetCardStatus about a reader as a reader state. The layer answers
// DRXH_ERROR for a reader in an unknown, unavailable, ignored or unpowered
// state.
struct ReaderStateRow {
  int32_t code;
  int state;
};
constexpr ReaderStateRow kReaderStateRows[] = {
    {DRXH_CARD_STATE_PRESENT, 0},      {DRXH_CARD_STATE_EMPTY, 1},
    {DRXH_CARD_STATE_UNAVAILABLE, 3},  {DRXH_READER_UNAVAILABLE, 3},
    {DRXH_UNKNOWN_READER, 3},          {DRXH_ERROR, 3},
};
constexpr int kReaderStateOther = 2;

}  // namespace

TLCardManagement::TLCardManagement() = default;

TLCardManagement::TLCardManagement(const QString& reader) : reader_(reader) {}

void TLCardManagement::setReader(const QString& reader) {
  // Compared before the name is stored. Without the reset, Connect would see connected_ still set
  // and keep using the old reader's handle under the new name.
  if (reader != reader_) Reset();
  reader_ = reader;
}

void TLCardManagement::Reset() {
  card_.Reset();
  handle_ = DRXH_NO_CONNECTION;
  connected_ = false;
  useCount_ = 0;
}

int TLCardManagement::Connect() {
  // This path leaves useCount_ alone, so two Connect calls in a row are ended by one Disconnect.
  if (connected_) return DRXH_OK;
  if (useCount_ > 0) {
    ++useCount_;
    connected_ = true;
    return DRXH_OK;
  }
  const QByteArray name = reader_.toLatin1();
  // A local handle keeps handle_ at DRXH_NO_CONNECTION when the connection fails.
  DRXHCnxHandle handle = DRXH_NO_CONNECTION;
  const int32_t rc = DRXHConnect(&handle, name.isEmpty() ? nullptr : name.constData(),
                                 static_cast<uint32_t>(name.size()), 0);
  if (rc != DRXH_OK) {
    // The layer may have made the connection before a later step failed
    // (a PIN-pad reader's clock synchronisation): close it.
    if (handle != DRXH_NO_CONNECTION) (void)DRXHDisconnect(handle);
    return rc;
  }
  handle_ = handle;
  useCount_ = 1;
  connected_ = true;
  return DRXH_OK;
}

int TLCardManagement::Disconnect() {
  if (!connected_) return DRXH_OK;
  // The session counts as closed from here on, even if DRXHDisconnect reports an error; that error
  // is only passed back.
  connected_ = false;
  if (--useCount_ > 0) return DRXH_OK;
  useCount_ = 0;
  const int32_t rc = DRXHDisconnect(handle_);
  handle_ = DRXH_NO_CONNECTION;
  return rc;
}

int TLCardManagement::Login(const QString& pin) {
  if (!connected_) return DRXH_ERROR;
  const SecretText bytes(pin);
  // Refused before the layer is called, so such a PIN costs no try on the card.
  if (!bytes.ascii()) return DRXH_BAD_PARAM;
  return DRXHLogin(handle_, kCardPin, bytes.data(), bytes.size());
}

int TLCardManagement::LoginDialog() {
  if (!connected_) return DRXH_ERROR;
  return DRXHLogin(handle_, kCardPin, nullptr, 0);
}

int TLCardManagement::Logout() {
  if (!connected_) return DRXH_ERROR;
  return DRXHLogout(handle_, kCardPin);
}

int TLCardManagement::ChangePIN(const QString& current, const QString& next) {
  if (!connected_) return DRXH_ERROR;
  const SecretText oldPin(current), newPin(next);
  if (!oldPin.ascii() || !newPin.ascii()) return DRXH_BAD_PARAM;
  return DRXHPinSet(handle_, kCardPin, oldPin.data(), oldPin.size(), newPin.data(), newPin.size(), 0);
}

int TLCardManagement::ChangePINDialog() {
  if (!connected_) return DRXH_ERROR;
  return DRXHPinSet(handle_, kCardPin, nullptr, 0, nullptr, 0, 0);
}

int TLCardManagement::UnlockPIN(const QString& unlockCode, const QString& next) {
  if (!connected_) return DRXH_ERROR;
  const SecretText code(unlockCode), newPin(next);
  // The length is tested first, so the 16 digits fill the 8-byte buffer exactly:
  // "0011223344556677" becomes 00 11 22 up to 77.
  if (!code.ascii() || !newPin.ascii() || code.size() != 2 * kUnlockResponseLength) return DRXH_BAD_PARAM;
  uint8_t response[kUnlockResponseLength] = {};
  int size = static_cast<int>(sizeof response);
  // SecretText's bytes end with a zero, as the conversion needs.
  const bool hex = tliToolHexToBin(reinterpret_cast<const char*>(code.data()), response, &size) == 0 &&
                   size == static_cast<int>(sizeof response);
  const int32_t rc = hex ? DRXHPinUnlock(handle_, kCardPin, response, kUnlockResponseLength, newPin.data(),
                                         newPin.size())
                         : DRXH_BAD_PARAM;
  // Both outcomes pass through here, so the response is wiped after a refused conversion too. An
  // early return above would leave it on the stack.
  OPENSSL_cleanse(response, sizeof response);
  return rc;
}

int TLCardManagement::GetPINStatus(int* tries) {
  if (!connected_) return kPinOtherError;
  // Starts from the caller's value, so a check that writes no count leaves the caller's tries as
  // they were.
  int32_t left = tries != nullptr ? *tries : 0;
  const int32_t rc = DRXHPinVerifiedCheck(handle_, kCardPin, &left);
  if (tries != nullptr) *tries = left;
  // Must come before the table, which maps the same code to kPinLoginNeeded. With 3 tries left the
  // table answers; with 0 the PIN is locked.
  if (rc == DRXH_NOT_AUTHENTICATED && left == 0) return kPinLocked;
  for (const PinStatusRow& row : kPinStatusRows) {
    if (row.code == rc) return row.status;
  }
  return kPinOtherError;
}

// The status is read even when result already says locked, but result wins: if the check reports 2
// tries after DRXH_CARD_LOCKED, the caller still gets 0 and kPinLocked.
int TLCardManagement::PinStatusAfterFailure(int result, int* tries) {
  const int status = GetPINStatus(tries);
  if (result != DRXH_CARD_LOCKED) return status;
  if (tries != nullptr) *tries = 0;
  return kPinLocked;
}

bool TLCardManagement::IsForceChangePINActivated() {
  if (!connected_) return false;
  // count goes in as room for one credential and must come back as 1; with none found the answer
  // is false.
  uint32_t id = 0, count = 1;
  if (DRXHListCredentials(handle_, kFamilyPin, kTypePin, &id, nullptr, nullptr, &count) != DRXH_OK || count != 1)
    return false;
  uint8_t flag = 0;
  uint32_t length = 1;
  return DRXHCredentialAttrRead(handle_, id, kAttributeMustChange, &flag, &length) == DRXH_OK && length == 1 &&
         flag == 1;
}

bool TLCardManagement::IsWeakPINCheckActivated() {
  if (!connected_) return false;
  // The call's result is not looked at: weak stays 0 unless the layer writes it, and 0 means no
  // weak-PIN check.
  uint32_t weak = 0;
  (void)DRXHGetPINPolicies(handle_, nullptr, nullptr, &weak);
  return weak != 0;
}

int TLCardManagement::GetMinPINLen(int* length) {
  if (length == nullptr) return DRXH_BAD_PARAM;
  if (!connected_) return DRXH_ERROR;
  uint32_t value = kUnwritten;
  const int32_t rc = DRXHGetPINPolicies(handle_, &value, nullptr, nullptr);
  // An output the layer left unwritten turns into -1 here, the value for no rule. On failure the
  // caller's length is not touched.
  if (rc == DRXH_OK) *length = static_cast<int>(value);
  return rc;
}

int TLCardManagement::GetMaxPINLen(int* length) {
  if (length == nullptr) return DRXH_BAD_PARAM;
  if (!connected_) return DRXH_ERROR;
  uint32_t value = kUnwritten;
  const int32_t rc = DRXHGetPINPolicies(handle_, nullptr, &value, nullptr);
  if (rc == DRXH_OK) *length = static_cast<int>(value);
  return rc;
}

bool TLCardManagement::IsAlphaPINCheckActivated() const {
  // Reads only the snapshot and never asks the card. A snapshot flagged kCardFlagNotConnected
  // alone gives 8 & 3, which is 0.
  return (card_.flags & (kCardFlagCac | kCardFlagPiv)) != 0;
}

bool TLCardManagement::IsCardStandalone() {
  if (!connected_) return true;
  uint32_t answer = 0;
  // A failed query on an open session answers false, unlike the missing connection above.
  return DRXHIsStandaloneCard(handle_, &answer) == DRXH_OK && answer != 0;
}

bool TLCardManagement::IsUnlockAllowed() {
  if (!connected_) return false;
  uint32_t answer = 0;
  return DRXHIsUnlockCardAllowed(handle_, &answer) == DRXH_OK && answer != 0;
}

bool TLCardManagement::IsClearCardAllowed() {
  if (!connected_) return false;
  uint32_t answer = 0;
  return DRXHIsClearCardAllowed(handle_, &answer) == DRXH_OK && answer != 0;
}

bool TLCardManagement::IsCardManagerLocked() {
  if (!connected_) return false;
  // Starts at a value other than kCardManagerLocked, so an output left unwritten does not read as
  // locked.
  uint32_t state = 1;
  return DRXHGetCardManagerState(handle_, &state) == DRXH_OK && state == kCardManagerLocked;
}

int TLCardManagement::GetKeyConfiguration(int* minSize, int* maxSize) {
  if (!connected_) return DRXH_ERROR;
  return DRXHGetKeyConfiguration(handle_, minSize, maxSize);
}

int TLCardManagement::GetReaderState() const {
  const QByteArray name = reader_.toLatin1();
  const int32_t rc = DRXHGetCardStatus(DRXH_NO_CONNECTION, name.constData(), static_cast<uint32_t>(name.size()),
                                       nullptr, 0);
  for (const ReaderStateRow& row : kReaderStateRows) {
    if (row.code == rc) return row.state;
  }
  return kReaderStateOther;
}

TLPinPolicy TLCardManagement::getPinPolicy() {
  TLPinPolicy policy;
  if (connected_) {
    // A card without a registry key answers 0 and writes nothing: an output
    // left as it was set here is no rule.
    uint32_t value = kUnwritten;
    // The two limits are asked for separately, so one can be missing without losing the other. A
    // card with a minimum of 4 and no maximum gives minLength 4, maxLength -1 and an enabled
    // policy.
    if (DRXHGetPINPolicies(handle_, &value, nullptr, nullptr) == DRXH_OK && value != kUnwritten) {
      policy.minLength = static_cast<int>(value);
      policy.enabled = true;
    }
    value = kUnwritten;
    if (DRXHGetPINPolicies(handle_, nullptr, &value, nullptr) == DRXH_OK && value != kUnwritten) {
      policy.maxLength = static_cast<int>(value);
      policy.enabled = true;
    }
    policy.weakCheck = IsWeakPINCheckActivated();
    if (policy.weakCheck) policy.enabled = true;
  }
  // Outside the connection test, so a snapshot flagged CAC or PIV demands digits even while the
  // session is closed.
  if (IsAlphaPINCheckActivated()) {
    policy.digitsOnly = true;
    policy.enabled = true;
  }
  // Stored even when no rule applies, because TLCard::Reset keeps the old policy and an earlier
  // card's rules would otherwise remain.
  card_.pinPolicy = policy;
  return policy;
}
