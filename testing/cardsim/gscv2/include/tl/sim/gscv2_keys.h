// Key commands of the simulated GSC-IS v2 card's containers.
//
//   auto keys = tl::sim::AddKeyCommands(*card.containers[0]);
//   ... the module imports, generates or authenticates ...
//   keys->objects[0x0100].components;   // the RSA components received
//
// - put key 80 D8 P1 00 (n+4) 00 A3 n comp 00: p, q, dp, dq (P1 80) and qInv
//   (P1 00), most significant byte first; after the fifth the key must hold
//   together (qInv x q = 1 mod p, else 6A 80). n = 0 deletes the key.
// - symmetric key 80 D8 01 00 (L+4) 00 83 L key 00 (L 8 DES, 16 two-key
//   Triple-DES, 0 deletes); value 80 D8 02 00 0C 00 83 08 v8 00.
// - generate 80 46 00 00 E [e] (E 0: 01 00 01): a fresh OpenSSL key of the
//   object's key size (item 43), modulus most significant byte first, always
//   announced with 61 xx.
// - GET CODE 80 88 00 00 L chal: the first 8 bytes of the symmetric key's
//   ECB encryption of the challenge padded with zeros; 69 83 without a key.
// - GET CHALLENGE 80 84 00 00 08: 8 random bytes, remembered.
// - EXTERNAL AUTHENTICATE 80 82 00 kr 08 crypt: 90 00 when crypt is the
//   key's ECB encryption of the last challenge, else 63 00; 69 83 without a
//   key; 69 85 without a challenge. The challenge is used once.
// - RSA compute 80 42 (P1 80: more input follows, 00: last part) with a key
//   the object got by generation or import: x^d mod n with the generated key,
//   or by CRT from the five imported components. Objects without such a key
//   pass the command on (to the key of AddRsaKey).
// Every key change sets the object's key-present byte (43 or 44 byte 2) in
// the applet's properties.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "tl/sim/gscv2_card.h"

namespace tl::sim {

struct ObjectKeys {
  std::vector<Bytes> components;  // as received, in order
  bool rsaPresent = false;
  std::shared_ptr<EVP_PKEY> generated;  // the last generated key (dropped by an import)
  Bytes computeInput;                   // RSA compute input received so far
  Bytes symmetricKey;
  Bytes value;
  Bytes challenge;  // empty: none pending
};

struct ContainerKeys {
  std::map<uint16_t, ObjectKeys> objects;
};

std::shared_ptr<ContainerKeys> AddKeyCommands(ContainerApplet& applet);

// ECB encryption under an 8-byte (DES) or 16-byte (two-key Triple-DES) key.
Bytes SymmetricEcb(const Bytes& key, const Bytes& data);

}  // namespace tl::sim
