// Data objects named by their object identifiers: the OID table, reading and
// writing.
#include <cstring>
#include <string_view>

#include "pivapi.h"
#include "tlcryptotools.h"

using namespace tl::pivapi;

namespace tl::pivapi {

namespace {

struct OidRow {
  std::string_view oid;
  const char* container;  // two bytes as four hex digits
};

// szMappingTable: the objects the API names, in the standard's order.
constexpr OidRow kMappingTable[] = {
    {"2.16.840.1.101.3.7.1.219.0", "DB00"},   // card capability container
    {"2.16.840.1.101.3.7.2.48.0", "3000"},    // card holder unique identifier
    {"2.16.840.1.101.3.7.2.1.1", "0101"},     // certificate for PIV authentication
    {"2.16.840.1.101.3.7.2.96.16", "6010"},   // cardholder fingerprints
    {"2.16.840.1.101.3.7.2.96.17", "6011"},   // (no object of the card)
    {"2.16.840.1.101.3.7.2.48.1", "3001"},    // printed information
    {"2.16.840.1.101.3.7.2.96.48", "6030"},   // cardholder facial image
    {"2.16.840.1.101.3.7.2.1.0", "0100"},     // certificate for digital signature
    {"2.16.840.1.101.3.7.2.1.2", "0102"},     // certificate for key management
    {"2.16.840.1.101.3.7.2.5.0", "0500"},     // certificate for card authentication
    {"2.16.840.1.101.3.7.2.144.0", "9000"},   // security object
};

}  // namespace

int MapOIDToContainerId(const char* oid, uint32_t oidLength, uint8_t* id, int* idLength) {
  if (oid == nullptr) return 0;
  const std::string_view wanted(oid, oidLength);
  for (const OidRow& row : kMappingTable)
    if (row.oid == wanted) return tliToolHexToBin(row.container, id, idLength) == 0 ? 1 : 0;
  return 0;
}

bool ObjectRequestOf(const char* oid, uint32_t oidLength, ObjectRequest* request) {
  uint8_t container[2] = {};
  int length = sizeof container;
  if (MapOIDToContainerId(oid, oidLength, container, &length) != 1 || length != 2) return false;
  std::memcpy(request->data(), kPivRid, sizeof kPivRid);
  std::memcpy(request->data() + sizeof kPivRid, container, sizeof container);
  return true;
}

}  // namespace tl::pivapi

extern "C" {

PIV_API int pivGetData(uint32_t cardHandle, const char* oid, uint32_t oidLength, uint8_t* data, uint32_t* dataLength) {
  DRXHCnxHandle cnx = DRXH_NO_CONNECTION;
  if (int rc = IsValidHandle(cardHandle, &cnx); rc != PIV_OK) return rc;
  if (oid == nullptr) return PIV_INVALID_OID;
  if (dataLength == nullptr) return PIV_INSUFFICIENT_BUFFER;
  ObjectRequest request{};
  if (!ObjectRequestOf(oid, oidLength, &request)) return PIV_INVALID_OID;
  const uint32_t room = *dataLength;
  const int32_t rc = Drxh().pivGetData(cnx, request.data(), request.size(), data, dataLength);
  if (rc != DRXH_OK) return MapDrxhErrorpivGetData(rc);
  // No buffer, or one smaller than the object: a size query.
  return data != nullptr && room >= *dataLength ? PIV_OK : PIV_INSUFFICIENT_BUFFER;
}

PIV_API int pivPutData(uint32_t cardHandle, const char* oid, uint32_t oidLength, const uint8_t* data,
                       uint32_t dataLength) {
  DRXHCnxHandle cnx = DRXH_NO_CONNECTION;
  if (int rc = IsValidHandle(cardHandle, &cnx); rc != PIV_OK) return rc;
  ObjectRequest request{};
  if (!ObjectRequestOf(oid, oidLength, &request)) return PIV_INVALID_OID;
  return MapDrxhErrorpivPutData(Drxh().pivPutData(cnx, request.data(), request.size(), data, dataLength));
}

}  // extern "C"
