/*
 * Puts a newly generated 1024-bit RSA key on a simulated card, adds a text value and, when asked,
 * the matching certificate. The credentials are written into the card passed in and also returned,
 * so a test can compare the card's answers with them.
 */
#include "tl/sim/op_realistic.h"

#include "op_data.h"
#include "op_pki.h"

namespace tl::sim {

const Bytes kOpRealPin = {'2', '7', '1', '8', '2', '8'};

RealisticOpCredentials AddRealisticOpCredentials(OpCard& card, bool withCertificate) {
  RealisticOpCredentials out;
  // shared_ptr takes over the released key and frees it with EVP_PKEY_free.
  out.key = std::shared_ptr<EVP_PKEY>(tl::op::testing::NewRsaKey(1024).release(), EVP_PKEY_free);
  card.pki->SetKey(out.key.get());
  tl::op::testing::PutKeyRecord(*card.cert, kOpRealPkiId, kOpPkiAid);
  // Its value in the first static applet, which everyone may read, as the
  // record's read right 200 asks.
  tl::op::testing::PutStaticRecord(*card.data, kOpRealStaticId);
  tl::op::testing::PutValue(*card.cert, kOpRealStaticId, 200, tl::op::testing::Text("Ann Tester"));
  if (!withCertificate) return out;
  card.pin->unlockKey = kOpUnlockKey;
  out.certificate = tl::op::testing::MakeCert(false, true, true, {0x01, 0x23, 0x45}, out.key.get()).der;
  tl::op::testing::PutValue(*card.cert, kOpRealPkiId, 102, out.certificate);
  return out;
}

RealisticOpCard MakeRealisticOpCard() {
  OpOptions options;
  options.pin = kOpRealPin;
  // The card must exist first, as the credentials go into out.card itself.
  RealisticOpCard out{MakeOpCard(options), {}};
  out.credentials = AddRealisticOpCredentials(out.card, true);
  return out;
}

}  // namespace tl::sim
