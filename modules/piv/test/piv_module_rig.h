// The PIV module's entry points on fake ports (the simulated PIV card, an
// in-memory cache), with the certificate shim reachable by name and
// certificates made at test time.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "piv_module_certs.h"
#include "piv_rig.h"
#include "tl/test_support.h"

namespace tl::piv::testing {

using Bytes = std::vector<uint8_t>;

// Key references of the four key containers and their credentials (type 21:
// RSA 2048, then the container's object id).
struct KeySlot {
  uint8_t keyRef;
  uint32_t objectTag;
  uint32_t credential;
};
constexpr KeySlot kPivAuth{0x9A, 0x5FC105, 0x01150101};
constexpr KeySlot kSignature{0x9C, 0x5FC10A, 0x01150100};
constexpr KeySlot kKeyManagement{0x9D, 0x5FC10B, 0x01150102};
constexpr KeySlot kCardAuth{0x9E, 0x5FC101, 0x01150500};

// The rig with libtlcsp linked under <root>/lib, as an installation has it.
struct ModuleRig : PivRig {
  explicit ModuleRig(const tl::sim::PivOptions& options = {}) : PivRig(PivRegistry(), options) {
#ifdef TL_CSP_LIBRARY_PATH
    std::filesystem::create_directories(root.Path("lib"));
    (void)::symlink(tl::testing::BuiltFile(TL_CSP_LIBRARY_PATH), root.Path("lib/libtlcsp.so").c_str());
#endif
  }

  // A key of the slot on the card and its certificate in the slot's object
  // (flag 1: stored as a gzip member).
  std::shared_ptr<EVP_PKEY> Provision(const KeySlot& slot, const CertificateSpec& spec = {}, unsigned bits = 2048,
                                      uint8_t flag = 0) {
    auto key = NewRsaKey(bits);
    card.piv->SetKey(slot.keyRef, key.get());
    Bytes der = MakeCertificate(key.get(), spec);
    certificates[slot.keyRef] = der;
    if (flag != 0) der = Gzip(der);
    card.piv->SetObject(slot.objectTag, tl::sim::PivCertificateObject(der, flag));
    return key;
  }

  std::map<uint8_t, Bytes> certificates;
};

}  // namespace tl::piv::testing
