// A PIV module test rig: the registry written under a TempRoot and loaded,
// fake ports (in-memory cache, the simulated PIV card answering transmits)
// and a context with the card's identifier and both cache handles.
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_ports.h"
#include "gscv2core.h"
#include "pivcore.h"
#include "piv_registry.h"
#include "tl/sim/card_manager.h"
#include "tl/sim/piv_card.h"
#include "tl/test_support.h"

namespace tl::piv::testing {

struct PivRig {
  explicit PivRig(const tl::gsc::testing::RegistryFixture& reg = PivRegistry(),
                  const tl::sim::PivOptions& options = {}) {
    reg.Write(root);
    LoadRegistryInfo();
    card = tl::sim::MakePivCard(options);
    ports.SetCard(card.sim);
    ctx = tl::gsc::testing::MakeContext(card.sim->Manager().GetCplc().Cuid());
    ctx.profile[tl::gsc::kUpdateBlockSize] = 150;
  }
  ~PivRig() { FreeRegistryInfo(); }

  // Commands the card received (INS bytes), the filler included.
  std::vector<uint8_t> Instructions() const {
    std::vector<uint8_t> out;
    for (const auto& e : card.sim->Log()) out.push_back(e.command.size() > 1 ? e.command[1] : 0);
    return out;
  }
  size_t Commands() const { return card.sim->Log().size(); }

  // The card-management key authentication (9B) through GENERAL AUTHENTICATE.
  int32_t AuthenticateAdmin() {
    uint8_t challenge[8];
    uint32_t length = sizeof challenge;
    if (int32_t rc = PIVGetChallenge(&ctx, 0x9B, 0x03, challenge, &length); rc != 0) return rc;
    const std::vector<uint8_t> key = tl::sim::PivOptions{}.adminKey;
    uint8_t response[16];
    int n = 0;
    int m = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, response, &n, challenge, static_cast<int>(length));
    EVP_EncryptFinal_ex(c, response + n, &m);
    EVP_CIPHER_CTX_free(c);
    return PIVExternalAuthenticate(&ctx, 0x9B, 0x03, response, 8);
  }

  tl::testing::TempRoot root;
  tl::gsc::testing::FakePorts ports;
  tl::sim::PivCard card;
  DRXCARDContext ctx{};
};

// An RSA key made for the test.
inline std::shared_ptr<EVP_PKEY> RsaKey(unsigned bits) {
  return std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(bits), EVP_PKEY_free);
}

}  // namespace tl::piv::testing
