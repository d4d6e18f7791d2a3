// A GSC-IS v2 card as one is found in use, shared by the module's tests and
// the demo: two PKI containers with real RSA keys and certificates (made with
// OpenSSL once per process, never stored), an SKI container, the "GC-User"
// container, two "GC-Object" containers under different rules holding items
// of the same tags, and two cardholder-data containers; the access-control
// applet's rules for all of them and the PIN. The rules are enforced: RSA and
// UPDATE BUFFER under the PIN rule answer 69 82 until the PIN is verified.
//
//   tl::sim::RealisticGscCard real = tl::sim::MakeRealisticGscCard();
//   fake.SetCard(real.card.sim);
//   registry.models = {{"GSC", 0x01, tl::sim::RealisticGscServices()}};
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "tl/sim/gscv2_card.h"

namespace tl::sim {

// Object ids (each container in its own applet, application id = object id).
inline constexpr uint16_t kRealPkiIdOid = 0x0100;        // PKI-ID, 2048-bit, certificate deflated
inline constexpr uint16_t kRealPkiSignOid = 0x0101;      // PKI-Sign, 1024-bit, certificate as DER
inline constexpr uint16_t kRealSkiOid = 0x0200;          // two-key Triple-DES, flag bit 0 set, counter 258
inline constexpr uint16_t kRealGcUserOid = 0x0201;       // GC-User: read tags always, values with the PIN
inline constexpr uint16_t kRealGcObjectOid = 0x0300;     // GC-Object: read always, update with the PIN
inline constexpr uint16_t kRealGcObjectPinOid = 0x0301;  // GC-Object: read and update with the PIN
inline constexpr uint16_t kRealPersonOid = 0x0400;       // GC-Person (service 3): read always, never updated
inline constexpr uint16_t kRealBenefitsOid = 0x0401;     // GC-Benefits (service 5)
// Every one, in capability-container order.
inline constexpr uint16_t kRealOids[] = {kRealPkiIdOid,    kRealPkiSignOid,     kRealSkiOid,    kRealGcUserOid,
                                         kRealGcObjectOid, kRealGcObjectPinOid, kRealPersonOid, kRealBenefitsOid};

// Items of the data containers (values as stored: flag byte 00, then the data).
inline constexpr uint8_t kRealSsoTags[] = {0x71, 0x72};  // GC-Object: two single-sign-on user names
inline constexpr uint8_t kRealSharedTag = 0x91;          // type 57, in both GC-Object containers
inline constexpr uint8_t kRealObjectTag = 0xA1;          // type 10, first GC-Object container only

struct RealisticGscCard {
  GscV2Card card;
  std::shared_ptr<EVP_PKEY> idKey, signKey, caKey;  // 2048, 1024, 2048 bits
  Bytes idCertificate, signCertificate, caCertificate;  // DER
  Bytes skiKey;                                         // 16 bytes
};

// dataModel: the capability container's data model number (02 or 10: CAC).
RealisticGscCard MakeRealisticGscCard(const CardOptions& options = {}, uint8_t dataModel = 0x01);

// The data-model service list the registry needs for this card: value
// name (object id in hex) and label.
std::vector<std::pair<std::string, std::string>> RealisticGscServices();

// The realistic card as a CAC (data model 02): its demographic containers
// hold cardholder data as plain text items, GC-Person read always,
// GC-Benefits (values) only with the PIN.
inline constexpr uint8_t kCacDataModel = 0x02;
inline constexpr std::pair<uint8_t, const char*> kCacPersonItems[] = {
    {0x01, "Ann"},      {0x02, "Q"},     {0x03, "Tester"}, {0x06, "19800101"}, {0x11, "1"},
    {0x24, "A"},        {0x26, "SSG"},   {0x34, "A"},      {0x62, "20240101"}, {0x63, "20301231"},
};
inline constexpr std::pair<uint8_t, const char*> kCacBenefitsItems[] = {
    {0x12, "U"}, {0x13, "Y"}, {0x14, "Y"}, {0x1B, "20301231"},
};
RealisticGscCard MakeCacDemographicCard(const CardOptions& options = {});

// The value of an item as the data containers store it (flag 00 || text).
Bytes StoredText(const std::string& text);

}  // namespace tl::sim
