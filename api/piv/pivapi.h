// Internal interface of libtlpivapi: the card-service calls behind a table
// that tests swap, the handle list, the BER-TLV readers of the caller's
// input, the object-identifier table and the per-function error maps.
#pragma once

#include <stdint.h>

#include <array>
#include <cstddef>
#include <vector>

#include "drxhat.h"
#include "tlpivapi.h"

namespace tl::pivapi {

// ---- card-service calls --------------------------------------------------------

// Every DRXH* function the library calls. Drxh() starts as DefaultPorts():
// the real layer in the library (drxh_ports.cpp), a fake in the unit tests.
struct Ports {
  decltype(&DRXHConnectEx) connectEx = nullptr;
  decltype(&DRXHDisconnect) disconnect = nullptr;
  decltype(&DRXHSetSilentMode) setSilentMode = nullptr;
  decltype(&DRXHSelectCardApplication) selectCardApplication = nullptr;
  decltype(&DRXHGetReadersList) getReadersList = nullptr;
  decltype(&DRXHLogin) login = nullptr;
  decltype(&DRXHLogout) logout = nullptr;
  decltype(&DRXHPivGetData) pivGetData = nullptr;
  decltype(&DRXHPivPutData) pivPutData = nullptr;
  decltype(&DRXHGeneralAuthenticate) generalAuthenticate = nullptr;
  decltype(&DRXHPIVGenerateKey) pivGenerateKey = nullptr;
};
Ports DefaultPorts();
Ports& Drxh();

// ---- PIV handles -------------------------------------------------------------------

// PIV_OK and the connection of a known handle, else PIV_INVALID_CARD_HANDLE.
[[nodiscard]] int IsValidHandle(uint32_t pivHandle, DRXHCnxHandle* cnx);
// Records the connection under the next handle number. PIV_OK, or
// PIV_CONNECTION_FAILURE when no entry can be allocated (no number is then
// used up).
[[nodiscard]] int AddPivConnectionHandle(DRXHCnxHandle cnx, uint32_t* pivHandle);
// Forgets the handle; an unknown one is ignored.
void RemovePivConnectionHandle(uint32_t pivHandle);

// ---- BER-TLV input -------------------------------------------------------------------

// A copy of one value of a one-byte-tag BER-TLV buffer; wiped when it goes
// (it may be a PIN).
class CValueBERTLV {
 public:
  CValueBERTLV() = default;
  ~CValueBERTLV();
  CValueBERTLV(const CValueBERTLV&) = delete;
  CValueBERTLV& operator=(const CValueBERTLV&) = delete;

  // 0 with the value of the tag copied; the TLV library's code when the tag
  // is absent or the buffer malformed; 3 when memory is short.
  [[nodiscard]] int GetValue(uint8_t tag, const uint8_t* buffer, uint16_t length);
  const uint8_t* data() const { return value_.data(); }
  uint16_t size() const { return static_cast<uint16_t>(value_.size()); }

 private:
  void Wipe();
  std::vector<uint8_t> value_;
};

// The tag list of a one-byte-tag BER-TLV buffer (which it does not own).
class CBufferBERTLV {
 public:
  // 0 when the buffer is a well-formed list; the TLV library's code, or 3
  // when memory is short; the tag count is then 0.
  int SetBuffer(const uint8_t* buffer, uint16_t length);
  int status() const { return status_; }
  uint16_t count() const { return static_cast<uint16_t>(tags_.size()); }
  // False for a position outside the list.
  bool GetTag(uint16_t position, uint8_t* tag) const;
  const uint8_t* buffer() const { return buffer_; }
  uint16_t length() const { return length_; }

 private:
  std::vector<uint8_t> tags_;
  int status_ = 2;
  const uint8_t* buffer_ = nullptr;
  uint16_t length_ = 0;
};

// The reader name a connection description names (steps up to the name).
// PIV_OK with the name copied; PIV_CONNECTION_DESCRIPTION_MALFORMED;
// PIV_CONNECTION_FAILURE for a refused tag.
[[nodiscard]] int ParseConnectionDescription(const uint8_t* description, uint32_t length, CValueBERTLV* readerName);

// One template of an authenticator: its value within the caller's bytes.
struct AuthenticatorTemplate {
  const uint8_t* value = nullptr;
  uint16_t length = 0;
};
// Splits an authenticator (1..65535 bytes) into its templates, each checked
// to be a well-formed list of two items. PIV_OK or PIV_AUTHENTICATOR_MALFORMED.
[[nodiscard]] int ParseAuthenticator(const uint8_t* authenticator, uint32_t length,
                                     std::vector<AuthenticatorTemplate>* templates);
// The PIN of one template (tag 81, not empty; tag 83 exactly the byte 80).
// PIV_OK, PIV_AUTHENTICATOR_MALFORMED or PIV_AUTHENTICATION_FAILURE.
[[nodiscard]] int TemplatePin(const AuthenticatorTemplate& entry, CValueBERTLV* pin);

// ---- data objects -----------------------------------------------------------------------

inline constexpr uint8_t kPivRid[5] = {0xA0, 0x00, 0x00, 0x03, 0x08};
inline constexpr uint8_t kShortPivApplicationAid[9] = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00};
using ObjectRequest = std::array<uint8_t, 7>;

// 1 with the two bytes of the container of the OID (exactly oidLength bytes
// of dotted text), 0 when the table has no such OID.
int MapOIDToContainerId(const char* oid, uint32_t oidLength, uint8_t* id, int* idLength);
// True with the object request (PIV RID and container) of the OID.
bool ObjectRequestOf(const char* oid, uint32_t oidLength, ObjectRequest* request);

// ---- error maps: card-service code to PIV status, one per function -------------------
int MapDrxhErrorPivConnect(int32_t code);
int MapDrxhErrorPivDisconnect(int32_t code);
int MapDrxhErrorpivSelectCardApplication(int32_t code);
int MapDrxhErrorpivLogIntoCardApplication(int32_t code);
int MapDrxhErrorpivLogoutCardApplication(int32_t code);
int MapDrxhErrorpivGetData(int32_t code);
int MapDrxhErrorpivPutData(int32_t code);
int MapDrxhErrorpivCrypt(int32_t code);
int MapDrxhErrorpivGenerateKeyPair(int32_t code);

}  // namespace tl::pivapi
