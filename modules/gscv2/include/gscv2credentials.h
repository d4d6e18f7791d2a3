// Credentials and containers of the GSC-IS v2 module: the 32-bit credential
// identifier and its packing per family, the family lists (built from the
// containers' tag buffers and kept in the card-data cache), creation and
// deletion of credentials, their services and rights, the single-sign-on
// user-name records; the container list, selection and properties.
//
// Every walk over card data is bounded by the buffer or item it walks: an
// entry cut short is corrupt card data (DRXCARD_CORRUPTEDCARD). Internal to
// the module (hidden visibility).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gscv2core.h"

namespace tl::gsc {

// ---- identifiers (credentials_ids.cpp) -----------------------------------------

constexpr uint32_t kPinCredentialId = 0x03180000u;
constexpr uint32_t kCacPivStaticId = 0x0220FF00u;
constexpr uint8_t kTagPkiPresent = 0x71;
constexpr uint8_t kTagSkiPresent = 0x92;
constexpr uint8_t kTagDefaultCert = 0x90;
constexpr int32_t kServiceGcUser = 13;
constexpr int32_t kServiceGcObject = 15;

// Packs (family, type, high byte, low byte); DRXCARD_UNKNOWNCREDID for a type
// of -1, DRXCARD_BADPARAM for a null output.
[[nodiscard]] int32_t ComputeCredentialId(int32_t family, int32_t type, uint8_t high, uint8_t low, uint32_t* id);
// Bits 8-15 of a static identifier from the rights of commands 6 and 8:
// ((c6 << 4) | c8) & 0xFF with c = DRXCARDToApplet_AR(right).
uint8_t StaticAccessByte(int32_t readRight, int32_t updateRight);
// Rights back from one nibble of that byte (0-7: 200-207, 8: 215, else -1).
int32_t RightOfAccessNibble(uint32_t nibble);

// PKI type of a key size in bytes (64, 96, 128, 256 -> 18..21), 0 for another.
int32_t PkiTypeOfKeySize(uint32_t keyBytes);
// The static type that a tag of a service's container holds (0: none). In a
// "GC-Object" container the high nibble names the type, the low nibble (1-15)
// the index; tag 0x8B of a "GC-User" container is no credential.
int32_t StaticTypeOfTag(int32_t service, uint8_t tag);
// The tag (GC-User) or tag base (GC-Object, index 0) of a static type; 0 for
// a type outside the table.
uint8_t StaticTagOfType(int32_t type);

// Walks a tag buffer (entries `tag len` or `tag FF lo hi`) into its tags; an
// entry cut short is DRXCARD_CORRUPTEDCARD.
[[nodiscard]] int32_t WalkTagBuffer(const uint8_t* data, uint32_t length, std::vector<uint8_t>* tags);

// ---- family lists (credentials_list.cpp) ------------------------------------------

constexpr uint32_t kFirstBufferTry = 32768;
constexpr uint32_t kMaxStaticContainers = 10;

// A container's tag or value buffer: a 32768-byte first try, then once more
// with the length the card reports.
[[nodiscard]] int32_t ReadWholeBuffer(DRXCARDContext* ctx, const CARD_URL& url, uint8_t kind,
                                      std::vector<uint8_t>* out);
// The data containers of a static service readable without conditions
// (right 200 for command 5, 208 for command 6), at most 10.
[[nodiscard]] int32_t StaticContainers(DRXCARDContext* ctx, int32_t service, std::vector<CARD_URL>* out);
// True for a CAC or PIV data model.
bool IsCacOrPiv(const DRXCARDContext* ctx);

// Cache item of a family's list (0x10000 for an unknown family).
uint32_t FamilyCacheId(int32_t family);
// One family's list, 4 bytes per identifier, least significant byte first:
// the cached item, else built from the card (and cached when out is given).
// Null out asks for the length; a short buffer is DRXCARD_BUFFERTOOSMALL with
// the needed length.
[[nodiscard]] int32_t GetFamilyCredentialList(DRXCARDContext* ctx, int32_t family, uint8_t* out, uint32_t* length);
// The entries of a type (-1: all, in order) of a packed list; a given type
// keeps its entries last first.
std::vector<uint32_t> GetCredentialListByType(const uint8_t* list, uint32_t length, int32_t type);
// The identifier at position index of a packed list (4 bytes each, least
// significant byte first); the caller keeps index below length / 4.
uint32_t GetCredentialId(const uint8_t* list, uint32_t index);
// The identifiers, their families (bits 24-31) and their types (bits 16-23)
// into arrays of at least ids.size() entries.
void GetCredentialIdTab(const std::vector<uint32_t>& ids, uint32_t* out);
void GetFamilyTab(const std::vector<uint32_t>& ids, int32_t* out);
void GetTypeTab(const std::vector<uint32_t>& ids, int32_t* out);
// The enumeration answer: each array that is given gets the identifiers,
// types or families; with any array given, a count below ids.size() is
// DRXCARD_BUFFERTOOSMALL and nothing is written. *count becomes the total.
[[nodiscard]] int32_t AnswerCredentialTabs(const std::vector<uint32_t>& ids, uint32_t* idsOut, int32_t* types,
                                           int32_t* families, uint32_t* count);
// Empties the family's cache item.
void ClearFamilyList(DRXCARDContext* ctx, int32_t family);

// ---- card URLs of credentials and services (credentials_urls.cpp) -------------------

// The data containers of a data-model service whose rules admit r1 for
// command 7, r2 for 8, r3 for 5 and r4 for 6 (-1: any), in configuration
// order. Null array: counts only; a full array is DRXCARD_BUFFERTOOSMALL.
[[nodiscard]] int32_t GetStaticCardURLList(DRXCARDContext* ctx, int32_t service, int32_t r1, int32_t r2, int32_t r3,
                                           int32_t r4, CARD_URL* array, uint32_t* count);

// The first of those containers; DRXCARD_BADAID when there is none.
[[nodiscard]] int32_t GetStaticCardURL(DRXCARDContext* ctx, int32_t service, int32_t r1, int32_t r2, int32_t r3,
                                       int32_t r4, CARD_URL* out);
// The card URL of a credential (families 0, 1 and 2; other families give 0
// and leave out as it was), and with an attribute other than -1 its tag.
[[nodiscard]] int32_t GetCardURLFromCredential(DRXCARDContext* ctx, uint32_t credentialId, int32_t attribute,
                                               CARD_URL* out, uint8_t* tag);

// Writes (or, with del, deletes) one tagged item of a container and keeps the
// decoded-value cache in step; a container never readable (command 6 right
// 201) is DRXCARD_UNKNOWNATT and nothing is written.
[[nodiscard]] int32_t UpdateStaticValue(DRXCARDContext* ctx, const CARD_URL& url, uint8_t tag, const uint8_t* value,
                                        uint32_t length, bool del);
// Empty a PKI container (its key, then items 70 71 72 FE 67 64 68 69 DC) or
// an SKI container (its key, then items 92 93 94 95 96); absent items pass.
[[nodiscard]] int32_t RemovePKIObject(DRXCARDContext* ctx, const CARD_URL& url, int32_t type);
[[nodiscard]] int32_t RemoveSKIObject(DRXCARDContext* ctx, const CARD_URL& url);

// ---- credentials (credentials.cpp) --------------------------------------------

[[nodiscard]] int32_t EnumCredentials(DRXCARDContext* ctx, int32_t family, int32_t type, uint32_t* ids, int32_t* types,
                                      int32_t* families, uint32_t* count);
[[nodiscard]] int32_t InitCredential(DRXCARDContext* ctx, int32_t family, int32_t type, int32_t* services,
                                     int32_t* rights, uint32_t* count, uint32_t* id);
[[nodiscard]] int32_t CredentialDelete(DRXCARDContext* ctx, uint32_t id);
// Deletes a list of static credentials, each from the one container its
// identifier names (its service, access codes and tag).
[[nodiscard]] int32_t DeleteCredentialList(DRXCARDContext* ctx, int32_t family, const uint32_t* ids, uint32_t count);
[[nodiscard]] int32_t GetCredentialProperties(DRXCARDContext* ctx, uint32_t id, int32_t* family, int32_t* type,
                                              int32_t* services, int32_t* rights, uint32_t* count, uint32_t* usable);

// Single-sign-on user-name records (type 53, tags 0x70-0x7F).
[[nodiscard]] int32_t GetHalvernUsernameList(DRXCARDContext* ctx, std::vector<uint32_t>* ids);
[[nodiscard]] int32_t EnumHalvernUsernames(DRXCARDContext* ctx, uint32_t* ids, uint32_t* count);
[[nodiscard]] int32_t HalvernUsernameRead(DRXCARDContext* ctx, uint32_t id, int32_t attribute, uint8_t* out,
                                          uint32_t* length);
[[nodiscard]] int32_t PreloadHalvernInfo(DRXCARDContext* ctx);

// ---- containers (containers.cpp) ------------------------------------------------

[[nodiscard]] int32_t SelectContainer(DRXCARDContext* ctx);
[[nodiscard]] int32_t SelectContainerByService(DRXCARDContext* ctx, int32_t service);
[[nodiscard]] int32_t GetCurrentContainer(DRXCARDContext* ctx, uint8_t* out, uint32_t* length);
// *count in: the array's capacity in entries (read only with an array); out:
// the entries of the card. A capacity below them is DRXCARD_BUFFERTOOSMALL
// with the needed count and nothing written.
[[nodiscard]] int32_t GetContainerList(DRXCARDContext* ctx, DRXCARD_CONTAINER_ENTRY* out, uint32_t* count);
[[nodiscard]] int32_t GetContainerPropertiesEx(DRXCARDContext* ctx, DRXCARD_CONTAINER_PROPERTIES* r);
struct ContainerPropertyOutputs {
  uint32_t* family = nullptr;
  uint32_t* type = nullptr;
  uint32_t* ruleIds = nullptr;  // 9 words
  uint32_t* sizes = nullptr;    // 2 words
  uint8_t* version = nullptr;   // 4 bytes
  uint32_t* versionLength = nullptr;
  uint32_t* keySize = nullptr;
  uint32_t* counter = nullptr;
  uint32_t* bufferKind = nullptr;
};
[[nodiscard]] int32_t GetContainerProperties(DRXCARDContext* ctx, const ContainerPropertyOutputs& out);
// Key size in bytes and SKI key flag bit 0 of a container's properties
// (either output optional; absent items leave them as they were).
[[nodiscard]] int32_t ReadKeyProperties(DRXCARDContext* ctx, const CARD_URL& url, uint32_t* keyBytes,
                                        uint32_t* skiFlag);

}  // namespace tl::gsc
