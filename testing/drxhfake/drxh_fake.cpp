/*
 * Implements the DRXH C functions on one in-memory card, held by the process-wide object that
 * Fake() returns. Each function first passes a log line and its own name to FakeLayer::Enter,
 * which records the call and may hand back a code queued by the test; without one, the function
 * works on the card. Handles select nothing, so all connections share one PIN state and one
 * selected container. A container must be selected before its tags or values can be read, and
 * guarded values also need a verified PIN.
 */
#include "tl/drxh_fake.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tl::drxhfake {

namespace {

constexpr size_t kAppletRecord = 516;
// A record is the AID field (bytes 0 to 255), a 4-byte length at 256 and the name from 260 to the
// end at 515.
constexpr size_t kAidField = 256;

std::string Hex(uint8_t byte) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", byte);
  return text;
}

// Copies bytes into a caller's buffer with in/out length; null asks the size.
int32_t Answer(const Bytes& bytes, uint8_t* out, uint32_t* length) {
  if (length == nullptr) return DRXH_BAD_PARAM;
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  if (out == nullptr) {
    *length = size;
    return DRXH_OK;
  }
  // The needed size is reported with the error, so the caller can retry: 20 bytes asked for with
  // room for 10 sets the length to 20 and copies nothing.
  if (*length < size) {
    *length = size;
    return DRXH_INSUFFICIENT_BUFFER;
  }
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (size > 0) std::memcpy(out, bytes.data(), size);
  *length = size;
  return DRXH_OK;
}

// A text with its terminating zero into a caller's buffer (nullopt: nothing).
int32_t AnswerText(const std::optional<std::string>& text, char* out, uint32_t* length) {
  // Success with buffer and length both untouched, so the caller sees whatever it put there before
  // the call.
  if (!text) return DRXH_OK;
  if (out == nullptr) {
    *length = static_cast<uint32_t>(text->size());
    return DRXH_OK;
  }
  // The size query leaves out the terminating zero, but the copy needs room for it. For a text of
  // 4 characters the query says 4, a buffer of 4 is refused, and one of 5 is filled and reported
  // as 4.
  if (*length <= text->size()) return DRXH_INSUFFICIENT_BUFFER;
  std::memcpy(out, text->c_str(), text->size() + 1);
  *length = static_cast<uint32_t>(text->size());
  return DRXH_OK;
}

std::string Pin(const uint8_t* pin, uint32_t length) {
  return pin == nullptr ? "<none>" : std::string(reinterpret_cast<const char*>(pin), length);
}

}  // namespace

Container& Container::Text(uint8_t tag, const std::string& text) { return Raw(tag, Bytes(text.begin(), text.end())); }

// Adding the same tag again replaces its value but lists the tag twice, as tags keeps every
// addition in order.
Container& Container::Raw(uint8_t tag, Bytes bytes) {
  tags.push_back(tag);
  values[tag] = Value{DRXH_OK, std::move(bytes), std::nullopt, DRXH_OK, false};
  return *this;
}

// The tag still appears in the tag list; only access to its value is affected by the code.
Container& Container::Code(uint8_t tag, int32_t code) {
  tags.push_back(tag);
  values[tag] = Value{code, {}, std::nullopt, DRXH_OK, false};
  return *this;
}

// The flag has to be set after Text, which replaces the whole Value and with it any earlier flag.
Container& Container::Guarded(uint8_t tag, const std::string& text) {
  Text(tag, text);
  values[tag].pin = true;
  return *this;
}

void Card::AddApplet(const Bytes& aid, const std::string& name) {
  Bytes record(kAppletRecord, 0);
  std::copy_n(aid.begin(), std::min(aid.size(), kAidField), record.begin());
  const uint32_t length = static_cast<uint32_t>(aid.size());
  std::memcpy(record.data() + kAidField, &length, sizeof length);
  // At most 255 characters are copied, so byte 515 stays zero and the name is always terminated.
  std::copy_n(name.begin(), std::min<size_t>(name.size(), 255), record.begin() + kAidField + 4);
  appletRecords.insert(appletRecords.end(), record.begin(), record.end());
  ++appletCount;
}

// Clears the card along with the log and the queued codes, so a test sets up its card after this
// call, not before.
void FakeLayer::Reset() {
  card_ = Card{};
  calls_.clear();
  answers_.clear();
}

// Codes are added behind those still queued, and each call of the function uses up one. Queuing
// kPass and then an error lets the first call run normally and fails the second.
void FakeLayer::Answer(const std::string& function, std::vector<int32_t> codes) {
  for (int32_t code : codes) answers_[function].push_back(code);
}

// Matches the start of the logged line. "DRXHSelectContainer" therefore also counts the Ex and
// ByService calls, while the same text with a trailing space counts only the plain one.
size_t FakeLayer::Count(const std::string& prefix) const {
  return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(),
                                           [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
}

std::optional<int32_t> FakeLayer::Enter(const std::string& line, const std::string& function) {
  // Logged before the queue is looked at, so calls answered by a queued code are counted as well.
  calls_.push_back(line);
  auto it = answers_.find(function);
  if (it == answers_.end() || it->second.empty()) return std::nullopt;
  const int32_t code = it->second.front();
  it->second.pop_front();
  // kPass uses up its place in the queue but lets the function do its normal work.
  if (code == kPass) return std::nullopt;
  return code;
}

FakeLayer& Fake() {
  // Never deleted, so a DRXH call made from a static destructor at exit still finds a live object.
  static FakeLayer* fake = new FakeLayer;  // used until the process ends
  return *fake;
}

// Tells whether DRXHConnect resolves to this implementation: false when the object holding it has
// "libdrxhat" anywhere in its path, and also when dladdr cannot name the object.
bool FakeIsLinked() {
  Dl_info info{};
  // The address the caller's code binds to; dladdr names the object holding it.
  if (dladdr(reinterpret_cast<void*>(&DRXHConnect), &info) == 0 || info.dli_fname == nullptr) return false;
  return std::strstr(info.dli_fname, "libdrxhat") == nullptr;
}

}  // namespace tl::drxhfake

using tl::drxhfake::Fake;

// Must come first in a function, since a queued code returns from there before any state changes
// or outputs are written. __func__ expands inside the calling function, which makes that
// function's name the key of the queue. The macro also declares card for the code after it.
#define TL_FAKE_ENTER(line)                                          \
  if (auto queued = Fake().Enter((line), __func__); queued.has_value()) \
    return *queued;                                                  \
  auto& card = Fake().card();                                        \
  (void)card

extern "C" {

DRXH_API int32_t DRXHConnect(DRXHCnxHandle* handle, const char* reader, uint32_t length, uint32_t) {
  const std::string line = "DRXHConnect " + (reader != nullptr ? std::string(reader, length) : "<none>");
  // Written out instead of using the macro, because a failing connect may still have to hand out a
  // handle.
  if (auto queued = Fake().Enter(line, __func__); queued.has_value()) {
    auto& card = Fake().card();
    // Models a connect that fails yet leaves a connection open. It is counted, so a caller that
    // does not disconnect after the error shows up in openConnections.
    if (*queued != DRXH_OK && card.handleOnFailure != DRXH_NO_CONNECTION) {
      *handle = card.handleOnFailure;
      ++card.openConnections;
    }
    return *queued;
  }
  auto& card = Fake().card();
  *handle = card.nextHandle++;
  ++card.openConnections;
  return DRXH_OK;
}

DRXH_API int32_t DRXHDisconnect(DRXHCnxHandle handle) {
  TL_FAKE_ENTER("DRXHDisconnect " + std::to_string(handle));
  if (handle == DRXH_NO_CONNECTION) return DRXH_BAD_PARAM;
  // The handle is not checked against those given out, so a second disconnect of the same one
  // lowers the count again. A queued code returns earlier and leaves the connection counted as
  // open.
  --card.openConnections;
  return DRXH_OK;
}

DRXH_API int32_t DRXHSetSilentMode(DRXHCnxHandle, uint32_t silent) {
  TL_FAKE_ENTER("DRXHSetSilentMode " + std::to_string(silent));
  card.silent = silent != 0;
  return DRXH_OK;
}

DRXH_API int32_t DRXHLogin(DRXHCnxHandle, int32_t keyReference, const uint8_t* pin, uint32_t length) {
  TL_FAKE_ENTER("DRXHLogin " + std::to_string(keyReference));
  // Any PIN is accepted; a wrong one is played by queuing an error code, which leaves lastPin and
  // pinVerified as they were. The PIN goes to lastPin and not into the call log.
  card.lastPin = tl::drxhfake::Pin(pin, length);
  card.pinVerified = true;
  return DRXH_OK;
}

DRXH_API int32_t DRXHLogout(DRXHCnxHandle, int32_t keyReference) {
  TL_FAKE_ENTER("DRXHLogout " + std::to_string(keyReference));
  card.pinVerified = false;
  return DRXH_OK;
}

DRXH_API int32_t DRXHPinSet(DRXHCnxHandle, int32_t keyReference, const uint8_t* oldPin, uint32_t oldLength,
                            const uint8_t* newPin, uint32_t newLength, uint32_t) {
  TL_FAKE_ENTER("DRXHPinSet " + std::to_string(keyReference));
  card.lastPin = tl::drxhfake::Pin(oldPin, oldLength) + "|" + tl::drxhfake::Pin(newPin, newLength);
  return DRXH_OK;
}

DRXH_API int32_t DRXHPinUnlock(DRXHCnxHandle, int32_t keyReference, const uint8_t* response, uint32_t responseLength,
                               const uint8_t* newPin, uint32_t newLength) {
  TL_FAKE_ENTER("DRXHPinUnlock " + std::to_string(keyReference));
  std::string hex;
  // The response is binary, so it is kept as hex: bytes 0A FF with new PIN 1234 give "0AFF|1234".
  // A null response leaves the part before the bar empty.
  for (uint32_t i = 0; response != nullptr && i < responseLength; ++i) hex += tl::drxhfake::Hex(response[i]);
  card.lastPin = hex + "|" + tl::drxhfake::Pin(newPin, newLength);
  return DRXH_OK;
}

// The tries are written in both outcomes, so a caller can read them alongside
// DRXH_NOT_AUTHENTICATED.
DRXH_API int32_t DRXHPinVerifiedCheck(DRXHCnxHandle, int32_t keyReference, int32_t* tries) {
  TL_FAKE_ENTER("DRXHPinVerifiedCheck " + std::to_string(keyReference));
  *tries = card.pinTries;
  return card.pinVerified ? DRXH_OK : DRXH_NOT_AUTHENTICATED;
}

DRXH_API int32_t DRXHListCredentials(DRXHCnxHandle, int32_t family, int32_t type, uint32_t* ids, int32_t*, int32_t*,
                                     uint32_t* count) {
  TL_FAKE_ENTER("DRXHListCredentials " + std::to_string(family) + " " + std::to_string(type));
  if (count == nullptr) return DRXH_BAD_PARAM;
  const auto it = card.credentials.find({family, type});
  // A family and type without an entry is an empty list, not an error.
  const std::vector<uint32_t> found = it == card.credentials.end() ? std::vector<uint32_t>{} : it->second;
  // Must run before *count is overwritten, as it still holds the caller's room here. With 3 ids
  // and room for 2, two are copied, *count becomes 3 and the call succeeds, so the caller has to
  // compare the numbers.
  if (ids != nullptr) std::copy_n(found.begin(), std::min<size_t>(found.size(), *count), ids);
  *count = static_cast<uint32_t>(found.size());
  return DRXH_OK;
}

DRXH_API int32_t DRXHCredentialAttrRead(DRXHCnxHandle, uint32_t id, int32_t attribute, uint8_t* buffer,
                                        uint32_t* length) {
  TL_FAKE_ENTER("DRXHCredentialAttrRead " + std::to_string(id) + " " + std::to_string(attribute));
  const auto it = card.attributes.find({id, attribute});
  if (it == card.attributes.end()) return DRXH_INVALID_ID;
  return tl::drxhfake::Answer(it->second, buffer, length);
}

DRXH_API int32_t DRXHCredentialAttrUpdate(DRXHCnxHandle, uint32_t id, int32_t attribute, int32_t,
                                          const uint8_t* data, uint32_t length) {
  TL_FAKE_ENTER("DRXHCredentialAttrUpdate " + std::to_string(id) + " " + std::to_string(attribute));
  const std::string text(reinterpret_cast<const char*>(data), length);
  // Logs the write as id/attribute=text, for example "7/3=abc", then stores the bytes so that
  // DRXHCredentialAttrRead returns them. The id need not belong to a listed credential.
  card.updates.push_back(std::to_string(id) + "/" + std::to_string(attribute) + "=" + text);
  card.attributes[{id, attribute}] = tl::drxhfake::Bytes(text.begin(), text.end());
  return DRXH_OK;
}

DRXH_API int32_t DRXHInitCredential(DRXHCnxHandle, int32_t family, int32_t type, uint32_t* credential,
                                    int32_t* pairs, uint32_t count) {
  TL_FAKE_ENTER("DRXHInitCredential " + std::to_string(family) + " " + std::to_string(type));
  // The pairs must be present but are not read or stored; attributes of the new credential come
  // from DRXHCredentialAttrUpdate or from the test.
  if (credential == nullptr || pairs == nullptr || count == 0) return DRXH_BAD_PARAM;
  *credential = card.nextCredential++;
  card.credentials[{family, type}].push_back(*credential);
  return DRXH_OK;
}

DRXH_API int32_t DRXHDeleteCredential(DRXHCnxHandle, uint32_t id) {
  TL_FAKE_ENTER("DRXHDeleteCredential " + std::to_string(id));
  if (id == 0xFFFFFFFF) return DRXH_BAD_PARAM;
  // The id is taken out of every family and type list, then its attributes go too. An id found
  // nowhere still gives DRXH_OK.
  for (auto& [kind, ids] : card.credentials) ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
  for (auto it = card.attributes.begin(); it != card.attributes.end();)
    it = it->first.first == id ? card.attributes.erase(it) : std::next(it);
  return DRXH_OK;
}

DRXH_API int32_t DRXHGetCredentialProperties(DRXHCnxHandle, uint32_t id, int32_t*, int32_t*, DRXH_SERVICE_RIGHT*,
                                             uint32_t*, int32_t* state) {
  TL_FAKE_ENTER("DRXHGetCredentialProperties " + std::to_string(id));
  if (state != nullptr) {
    // The state is the only output filled in; an id without an entry reports 0 and succeeds.
    const auto it = card.states.find(id);
    *state = it == card.states.end() ? 0 : it->second;
  }
  return DRXH_OK;
}

DRXH_API int32_t DRXHGetPINPolicies(DRXHCnxHandle, uint32_t* minLength, uint32_t* maxLength, uint32_t* weak) {
  TL_FAKE_ENTER("DRXHGetPINPolicies");
  // Any one pointer is enough. A policy the test left unset is not written, so the caller's own
  // starting value stays in place.
  if (minLength == nullptr && maxLength == nullptr && weak == nullptr) return DRXH_BAD_PARAM;
  if (minLength != nullptr && card.minPin) *minLength = *card.minPin;
  if (maxLength != nullptr && card.maxPin) *maxLength = *card.maxPin;
  if (weak != nullptr && card.weakPin) *weak = *card.weakPin;
  return DRXH_OK;
}

// Like the five queries after it, copies one card field and needs a valid pointer. The fields are
// independent, so a test can make a card both CAC and PIV.
DRXH_API int32_t DRXHIsCACCard(DRXHCnxHandle, uint32_t* flag) {
  TL_FAKE_ENTER("DRXHIsCACCard");
  *flag = card.cac;
  return DRXH_OK;
}

DRXH_API int32_t DRXHIsPIVCard(DRXHCnxHandle, uint32_t* flag) {
  TL_FAKE_ENTER("DRXHIsPIVCard");
  *flag = card.piv;
  return DRXH_OK;
}

DRXH_API int32_t DRXHIsStandaloneCard(DRXHCnxHandle, uint32_t* flag) {
  TL_FAKE_ENTER("DRXHIsStandaloneCard");
  *flag = card.standalone;
  return DRXH_OK;
}

DRXH_API int32_t DRXHIsUnlockCardAllowed(DRXHCnxHandle, uint32_t* flag) {
  TL_FAKE_ENTER("DRXHIsUnlockCardAllowed");
  *flag = card.unlockAllowed;
  return DRXH_OK;
}

DRXH_API int32_t DRXHIsClearCardAllowed(DRXHCnxHandle, uint32_t* flag) {
  TL_FAKE_ENTER("DRXHIsClearCardAllowed");
  *flag = card.clearAllowed;
  return DRXH_OK;
}

DRXH_API int32_t DRXHGetCardManagerState(DRXHCnxHandle, uint32_t* state) {
  TL_FAKE_ENTER("DRXHGetCardManagerState");
  *state = card.cardManagerState;
  return DRXH_OK;
}

DRXH_API int32_t DRXHGetKeyConfiguration(DRXHCnxHandle, int32_t* minSize, int32_t* maxSize) {
  TL_FAKE_ENTER("DRXHGetKeyConfiguration");
  if (minSize != nullptr) *minSize = card.minKey;
  if (maxSize != nullptr) *maxSize = card.maxKey;
  return DRXH_OK;
}

DRXH_API int32_t DRXHGetCardStatus(DRXHCnxHandle handle, const char* reader, uint32_t length, uint8_t*, uint32_t*) {
  TL_FAKE_ENTER("DRXHGetCardStatus " + std::to_string(handle) + " " +
                (reader != nullptr ? std::string(reader, length) : "<none>"));
  // The status is the return value itself; the buffer and its length are left untouched.
  return card.cardStatus;
}

DRXH_API int32_t DRXHGetCardManufacturerAndModel(DRXHCnxHandle, char* manufacturer, uint32_t* manufacturerLength,
                                                 char* model, uint32_t* modelLength) {
  TL_FAKE_ENTER(std::string("DRXHGetCardManufacturerAndModel ") +
                (manufacturer == nullptr && model == nullptr ? "size" : "read"));
  if (manufacturerLength == nullptr || modelLength == nullptr) return DRXH_BAD_PARAM;
  // A size query only when both buffers are null. With just one null, the code below gives the
  // size for that one and reads the other.
  if (manufacturer == nullptr && model == nullptr) {
    if (card.manufacturer) *manufacturerLength = static_cast<uint32_t>(card.manufacturer->size());
    if (card.model) *modelLength = static_cast<uint32_t>(card.model->size());
    return DRXH_OK;
  }
  // The model is reached only once the manufacturer has succeeded, so a manufacturer buffer that
  // is too small leaves the model outputs untouched.
  if (int32_t rc = tl::drxhfake::AnswerText(card.manufacturer, manufacturer, manufacturerLength); rc != DRXH_OK)
    return rc;
  return tl::drxhfake::AnswerText(card.model, model, modelLength);
}

DRXH_API int32_t DRXHGetCardProperties(DRXHCnxHandle, uint8_t* cuid, uint32_t* cuidLength, void*, void*) {
  TL_FAKE_ENTER(std::string("DRXHGetCardProperties ") + (cuid == nullptr ? "size" : "read"));
  return tl::drxhfake::Answer(card.cuid, cuid, cuidLength);
}

// Takes a reader name instead of a handle, but the name is only logged: every reader has the same
// ATR.
DRXH_API int32_t DRXHGetATR(const char* reader, uint32_t length, uint8_t* atr, uint32_t* atrLength) {
  TL_FAKE_ENTER("DRXHGetATR " + (reader != nullptr ? std::string(reader, length) : "<none>"));
  return tl::drxhfake::Answer(card.atr, atr, atrLength);
}

DRXH_API int32_t DRXHSelectContainerEx(DRXHCnxHandle, const uint8_t* id, uint32_t length, int32_t logout) {
  TL_FAKE_ENTER("DRXHSelectContainerEx " + std::string(id == nullptr ? "null " : "id ") + std::to_string(length) +
                " " + std::to_string(logout));
  // Dropped before the lookup, so after a failed select nothing is selected and reads answer
  // DRXH_ERROR. A queued code returns earlier and keeps the former selection.
  card.selected = nullptr;
  // No id means deselect, and only here does logout have an effect: it withdraws the verified PIN.
  // With an id the value is merely logged.
  if (id == nullptr || length == 0) {
    if (logout != 0) card.pinVerified = false;
    return DRXH_OK;
  }
  const auto it = card.byAid.find(tl::drxhfake::Bytes(id, id + length));
  if (it == card.byAid.end()) return DRXH_INVALID_ID;
  if (it->second.selectCode != DRXH_OK) return it->second.selectCode;
  // Points into card.byAid and is no copy, so the entry has to stay there while it is selected.
  card.selected = &it->second;
  return DRXH_OK;
}

DRXH_API int32_t DRXHSelectContainer(DRXHCnxHandle handle, const uint8_t* id, uint32_t length) {
  std::string hex;
  for (uint32_t i = 0; id != nullptr && i < length; ++i) hex += tl::drxhfake::Hex(id[i]);
  // Logs the id's bytes, where DRXHSelectContainerEx logs just its length.
  TL_FAKE_ENTER("DRXHSelectContainer " + hex);
  card.selected = nullptr;
  // A null id is looked up as an empty AID, which fails unless the test registered a container
  // under that key.
  const auto it = card.byAid.find(id != nullptr ? tl::drxhfake::Bytes(id, id + length) : tl::drxhfake::Bytes{});
  if (it == card.byAid.end()) return DRXH_INVALID_ID;
  if (it->second.selectCode != DRXH_OK) return it->second.selectCode;
  card.selected = &it->second;
  (void)handle;
  return DRXH_OK;
}

DRXH_API int32_t DRXHSelectContainerByService(DRXHCnxHandle, int32_t service) {
  TL_FAKE_ENTER("DRXHSelectContainerByService " + std::to_string(service));
  card.selected = nullptr;
  const auto it = card.byService.find(service);
  if (it == card.byService.end()) return DRXH_INVALID_ID;
  if (it->second.selectCode != DRXH_OK) return it->second.selectCode;
  card.selected = &it->second;
  return DRXH_OK;
}

DRXH_API int32_t DRXHReadTagList(DRXHCnxHandle, uint8_t* tags, uint32_t* count) {
  TL_FAKE_ENTER(std::string("DRXHReadTagList ") + (tags == nullptr ? "size" : "read"));
  if (card.selected == nullptr) return DRXH_ERROR;
  // Lets a container be selected normally and still fail when its tags are listed.
  if (card.selected->tagListCode != DRXH_OK) return card.selected->tagListCode;
  return tl::drxhfake::Answer(card.selected->tags, tags, count);
}

// A PIN-guarded value's answer before it is read (0 when it may be read).
static int32_t Guard(tl::drxhfake::Card& card) {
  if (card.pinVerified) return DRXH_OK;
  // In silent mode a guarded value is refused at once and no prompt is counted.
  if (card.silent) return DRXH_NOT_AUTHENTICATED;
  // Counted whatever the outcome. A successful prompt verifies the PIN for later reads too, so two
  // guarded reads in a row leave prompts at 1, while a refused prompt is repeated on the next
  // access.
  ++card.prompts;
  if (card.prompt == DRXH_OK) card.pinVerified = true;
  return card.prompt;
}

DRXH_API int32_t DRXHReadValue(DRXHCnxHandle, uint8_t tag, uint8_t* out, uint32_t* length) {
  TL_FAKE_ENTER("DRXHReadValue " + tl::drxhfake::Hex(tag) + (out == nullptr ? " size" : " read"));
  if (card.selected == nullptr) return DRXH_ERROR;
  const auto it = card.selected->values.find(tag);
  if (it == card.selected->values.end()) return DRXH_UNKNOWN_ID;
  const tl::drxhfake::Value& value = it->second;
  // This code answers the size query only; a read with a buffer passes on to the PIN check and
  // readCode.
  if (out == nullptr && value.code != DRXH_OK) return value.code;
  // Applies to the size query as well, so the prompt can already come with the first of the two
  // calls.
  if (value.pin) {
    if (int32_t rc = Guard(card); rc != DRXH_OK) return rc;
  }
  if (out == nullptr) {
    *length = value.sizeAnswer.value_or(static_cast<uint32_t>(value.bytes.size()));
    return DRXH_OK;
  }
  // Comes after the PIN check, so a guarded value can prompt successfully and then still fail to
  // read.
  if (value.readCode != DRXH_OK) return value.readCode;
  // If sizeAnswer announced 10 for a value of 20 bytes, a buffer of 10 gets
  // DRXH_INSUFFICIENT_BUFFER here, with the length set to 20.
  return tl::drxhfake::Answer(value.bytes, out, length);
}

DRXH_API int32_t DRXHCheckDataPresence(DRXHCnxHandle, uint8_t tag, uint32_t* present, uint32_t* cached) {
  TL_FAKE_ENTER("DRXHCheckDataPresence " + tl::drxhfake::Hex(tag));
  if (card.selected == nullptr) return DRXH_ERROR;
  const auto it = card.selected->values.find(tag);
  if (it == card.selected->values.end()) return DRXH_UNKNOWN_ID;
  if (it->second.code != DRXH_OK) return it->second.code;
  if (it->second.pin) {
    if (int32_t rc = Guard(card); rc != DRXH_OK) return rc;
  }
  // A missing tag has already returned DRXH_UNKNOWN_ID, so present is never set to 0.
  if (present != nullptr) *present = 1;
  if (cached != nullptr) *cached = 0;
  return DRXH_OK;
}

DRXH_API int32_t DRXHGetDemographicAppletList(DRXHCnxHandle, void* list, uint32_t* count) {
  TL_FAKE_ENTER(std::string("DRXHGetDemographicAppletList ") + (list == nullptr ? "size" : "read"));
  if (count == nullptr) return DRXH_BAD_PARAM;
  if (list == nullptr) {
    *count = card.appletCount;
    return DRXH_OK;
  }
  // The count is in records of 516 bytes, not in bytes, so the list needs room for *count times
  // 516.
  if (*count < card.appletCount) {
    *count = card.appletCount;
    return DRXH_INSUFFICIENT_BUFFER;
  }
  // Limits the copy to the records that exist: if a test sets appletCount to 3 with two records,
  // 1032 bytes are copied while the count still says 3.
  const size_t bytes = std::min<size_t>(card.appletRecords.size(), size_t{card.appletCount} * 516);
  if (bytes > 0) std::memcpy(list, card.appletRecords.data(), bytes);
  *count = card.appletCount;
  return DRXH_OK;
}

}  // extern "C"
