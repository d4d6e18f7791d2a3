// RSA keys and certificates of the simulated GSC-IS v2 card's containers.
//
//   EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
//   tl::sim::AddRsaKey(*card.containers[0], 0x0100, key);   // 80 42 computes
//   card.containers[0]->SetProperties(tl::sim::PkiObjectProperties(0x0100, 256, true));
//   card.containers[0]->Object(0x0100)->Add(...);           // or:
//   tl::sim::AddCertificate(*card.containers[0]->Object(0x0100), der, true);
#pragma once

#include <cstdint>

#include <openssl/evp.h>

#include "tl/sim/gscv2_card.h"

namespace tl::sim {

// The compute command 80 42 P1 00 c data on the object `oid` of the applet:
// P1 80 keeps the chunk and answers 90 00; P1 00 ends the block, which must
// then hold exactly the key's length, and answers x^d mod n (raw, K bytes,
// leading zeros kept). A block of another length answers 67 00; an object
// without a key 69 83. A card reset drops chunks kept so far. The applet
// keeps a reference to the key.
void AddRsaKey(ContainerApplet& applet, uint16_t oid, EVP_PKEY* key);

// x^d mod n of an RSA private key, as many bytes as the modulus (leading
// zeros kept). Throws for a key that is not an RSA private key.
Bytes RsaRawPrivate(EVP_PKEY* key, const Bytes& input);

// One object item of a GET PROPERTIES answer: 51 (PKI) with 41 oid, 42
// (props, tag and value buffer sizes, 2-byte lengths included) and 43
// (key bytes / 8, present).
Bytes PkiObjectItem(uint16_t oid, uint32_t keyBytes, bool present, uint16_t tagSize = 0x0400,
                    uint16_t valueSize = 0x0800);
// 52 (SKI) with 41, 42 and 44 (flags, 01 DES / 02 two-key 3DES, present,
// counter 0).
Bytes SkiObjectItem(uint16_t oid, uint8_t flags, uint8_t keyType, bool present, uint16_t tagSize = 0x0100,
                    uint16_t valueSize = 0x0100);
// 50 (data) with 41 and 42.
Bytes DataObjectItem(uint16_t oid, uint16_t tagSize = 0x0400, uint16_t valueSize = 0x0800);
// A whole answer: the applet item 01 then the given object items.
Bytes ContainerProperties(const std::vector<Bytes>& objects);
// The answer of one PKI object.
Bytes PkiObjectProperties(uint16_t oid, uint32_t keyBytes, bool present);

// The certificate items of a PKI object as the card keeps them: 71 (flag
// 01 zlib or 00 DER) right before 70 (the certificate, deflated with flag 01).
void AddCertificate(BufferPair& pair, const Bytes& der, bool compressed);

}  // namespace tl::sim
