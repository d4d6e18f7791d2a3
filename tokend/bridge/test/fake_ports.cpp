/*
 * Plays a smart card module from memory: each entry of the call table is a lambda that reads its
 * answer from the one shared FakeCard. A test fills in that card, runs the bridge, then looks at
 * the calls, the open connections and the last input recorded there. The lambdas capture nothing
 * and look the card up on each call, so a change to it takes effect even after the table was
 * built.
 */
#include "fake_ports.h"

#include <cstring>

namespace tl::tokend::testing {

// Built on first use and kept for the whole program, so settings and recorded calls carry over
// until a test resets them.
FakeCard& Card() {
  static FakeCard card;
  return card;
}

// The widths add up to 10 + 8 + 8 + 8 + 8 = 42 bytes. Numbering runs on across groups, so the
// second group holds 11-12, 13-16 and 17-18, and a swapped or shifted field shows in its bytes.
std::vector<std::vector<Bytes>> NominalCplc() {
  static const std::vector<std::vector<uint32_t>> kWidths = {{2, 2, 2, 2, 2}, {2, 4, 2}, {2, 2, 2, 2}, {2, 2, 4}, {2, 2, 4}};
  std::vector<std::vector<Bytes>> groups;
  uint8_t next = 1;
  for (const auto& widths : kWidths) {
    groups.emplace_back();
    for (uint32_t w : widths) {
      Bytes field;
      for (uint32_t i = 0; i < w; ++i) field.push_back(next++);
      groups.back().push_back(field);
    }
  }
  return groups;
}

namespace {

const FakeCredential* Find(uint32_t id) {
  // Iterates by reference because the result points into the card's list; it is valid only until
  // that list changes.
  for (const auto& c : Card().credentials)
    if (c.id == id) return &c;
  return nullptr;
}

// The two-call convention: a null out asks for the length alone. A buffer that is too short fails
// with both out and *length untouched.
int32_t Answer(const Bytes& value, uint8_t* out, uint32_t* length) {
  if (length == nullptr) return DRXH_BAD_PARAM;
  if (out != nullptr && *length < value.size()) return DRXH_INSUFFICIENT_BUFFER;
  if (out != nullptr && !value.empty()) std::memcpy(out, value.data(), value.size());
  *length = static_cast<uint32_t>(value.size());
  return 0;
}

constexpr DRXHCnxHandle kHandle = 5;

}  // namespace

Ports DefaultPorts() {
  Ports p;
  p.connect = [](DRXHCnxHandle* handle, const char*, uint32_t, uint32_t) -> int32_t {
    Card().calls.push_back("connect");
    // A scripted failure leaves the handle unwritten and the open count unchanged, so connects and
    // disconnects still balance to 0.
    if (Card().connectCode != 0) return Card().connectCode;
    ++Card().openConnections;
    *handle = kHandle;
    return 0;
  };
  p.disconnect = [](DRXHCnxHandle handle) -> int32_t {
    Card().calls.push_back("disconnect");
    if (handle != kHandle) return DRXH_INVALID_HANDLE;
    --Card().openConnections;
    return 0;
  };
  p.isPivCard = [](DRXHCnxHandle, uint32_t* flag) -> int32_t {
    *flag = Card().piv;
    // The flag is written even when the code reports an error.
    return Card().flagCode;
  };
  p.isCacCard = [](DRXHCnxHandle, uint32_t* flag) -> int32_t {
    *flag = Card().cac;
    return 0;
  };
  p.listCredentials = [](DRXHCnxHandle, int32_t family, int32_t type, uint32_t* ids, int32_t*, int32_t*,
                         uint32_t* count) -> int32_t {
    // PIN credentials are made up from their count: with 2, the ids are 0x030000 and 0x030001. Any
    // other family and type gets the full credential list, unfiltered.
    if (family == 3 && type == 24) {
      const uint32_t n = Card().pinCredentials;
      if (ids != nullptr && *count < n) return DRXH_INSUFFICIENT_BUFFER;
      for (uint32_t i = 0; ids != nullptr && i < n; ++i) ids[i] = 0x030000 + i;
      *count = n;
      return 0;
    }
    const auto& creds = Card().credentials;
    if (ids != nullptr) {
      if (*count < creds.size()) return DRXH_INSUFFICIENT_BUFFER;
      for (size_t i = 0; i < creds.size(); ++i) ids[i] = creds[i].id;
    }
    *count = static_cast<uint32_t>(creds.size());
    return 0;
  };
  p.credentialAttrRead = [](DRXHCnxHandle, uint32_t id, int32_t attribute, uint8_t* out, uint32_t* length) -> int32_t {
    // Answered before the id is looked up, since the PIN ids are not in the credential list.
    if (attribute == 217) {
      if (!Card().mustChange) return DRXH_INVALID_ID;
      return Answer(Bytes{*Card().mustChange}, out, length);
    }
    const FakeCredential* c = Find(id);
    if (c == nullptr) return DRXH_INVALID_ID;
    // Every attribute other than 102 and 217 yields the label records.
    return Answer(attribute == 102 ? c->certificate : c->labelRecords, out, length);
  };
  p.credentialProperties = [](DRXHCnxHandle, uint32_t id, int32_t*, int32_t* type, DRXH_SERVICE_RIGHT*, uint32_t*,
                              int32_t*) -> int32_t {
    const FakeCredential* c = Find(id);
    if (c == nullptr) return DRXH_INVALID_ID;
    *type = c->type;
    return 0;
  };
  p.login = [](DRXHCnxHandle, int32_t, const uint8_t*, uint32_t) -> int32_t {
    Card().calls.push_back("login");
    return Card().loginCode;
  };
  p.logout = [](DRXHCnxHandle, int32_t reference) -> int32_t {
    Card().calls.push_back("logout " + std::to_string(reference));
    return Card().logoutCode;
  };
  p.pinSet = [](DRXHCnxHandle, int32_t reference, const uint8_t*, uint32_t, const uint8_t*, uint32_t,
                uint32_t) -> int32_t {
    Card().calls.push_back("pinset " + std::to_string(reference));
    return Card().pinSetCode;
  };
  p.pinVerifiedCheck = [](DRXHCnxHandle, int32_t, int32_t*) -> int32_t { return Card().verifiedCode; };
  p.cardUidData = [](DRXHCnxHandle, DRXH_CARD_UID_DATA* record) -> int32_t {
    if (Card().uidCode != 0) return Card().uidCode;
    const auto& groups = Card().uidFields;
    // Stops at five groups, however many the test scripted.
    for (size_t g = 0; g < groups.size() && g < 5; ++g) {
      auto* fields = static_cast<DRXCARD_BUFFER*>(record->groups[g]);
      for (size_t i = 0; i < groups[g].size(); ++i) {
        const Bytes& value = groups[g][i];
        // A module reports the field's width; it writes no more than the
        // field buffer holds.
        fields[i].length = static_cast<uint32_t>(value.size());
        if (fields[i].data != nullptr) std::memcpy(fields[i].data, value.data(), std::min<size_t>(value.size(), 10));
      }
    }
    return 0;
  };
  p.rawSign = [](DRXHCnxHandle, uint32_t, const uint8_t* input, uint32_t inputLength, uint8_t* out,
                 uint32_t* outLength) -> int32_t {
    Card().calls.push_back("sign");
    // Recorded before the scripted failure, so a test can check the input of a failed signature
    // too.
    Card().lastInput.assign(input, input + inputLength);
    if (Card().signCode != 0) return Card().signCode;
    return Answer(Card().signAnswer, out, outLength);
  };
  return p;
}

}  // namespace tl::tokend::testing

namespace tl::tokend {
// The qualifier is needed: a plain DefaultPorts() here would call itself.
Ports DefaultPorts() { return testing::DefaultPorts(); }
}  // namespace tl::tokend
