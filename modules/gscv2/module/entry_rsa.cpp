// Entry points of the RSA private-key operations, the container certificate
// and the action access rights.
#include "gscv2credentials.h"
#include "gscv2rsa.h"

using namespace tl::gsc;

namespace {

// The card URL of a credential; a family without containers leaves it empty.
int32_t UrlOfCredential(DRXCARDContext* ctx, uint32_t credentialId, CARD_URL* url) {
  return GetCardURLFromCredential(ctx, credentialId, -1, url, nullptr);
}

// Keeps a length that exceeds the identifier field from reaching the container lookup: 7 stays 7,
// while anything above DRXCARD_ID_FIELD_SIZE becomes 0.
uint32_t CurrentLength(const DRXCARDContext* ctx) {
  return ctx->currentContainerLength <= DRXCARD_ID_FIELD_SIZE ? ctx->currentContainerLength : 0;
}

}  // namespace

extern "C" {

// The key is addressed in one of two ways: a container set in the context wins and credentialId is
// then ignored; without one, credentialId is resolved to a card URL.
int32_t DRXCARDRSARawPrivateSign(PDRXCARDContext ctx, uint32_t credentialId, const uint8_t* data, uint32_t dataLength,
                                 uint8_t* out, uint32_t* length) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  EnsureHandles(ctx);
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  CARD_URL url{};
  // The test uses the raw length, so an oversized one still takes this branch, with the lookup
  // given length 0 rather than falling back to the credential.
  if (ctx->currentContainerLength != 0) {
    if (int32_t rc = GetCardURLFromAppletAid(ctx, ctx->currentContainer, CurrentLength(ctx), &url); rc != 0) return rc;
    // The container is selected here, before signing, and the signing call is told so by its last
    // argument, true; the credential path below selects nothing and passes false.
    if (int32_t rc = SelectCardURL(ctx, url); rc != 0) return rc;
    return CardRSARawPrivateSign(ctx, url, data, dataLength, out, length, true);
  }
  if (int32_t rc = UrlOfCredential(ctx, credentialId, &url); rc != 0) return rc;
  return CardRSARawPrivateSign(ctx, url, data, dataLength, out, length, false);
}

// Unlike the raw variant, this looks only at credentialId; a container left in the context does
// not redirect the signature.
int32_t DRXCARDRSAPrivateSign(PDRXCARDContext ctx, uint32_t credentialId, const uint8_t* data, uint32_t dataLength,
                              uint8_t* out, uint32_t* length) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  EnsureHandles(ctx);
  // The CCC has to be loaded before the credential is resolved, and a failure to load it ends the
  // call with that code.
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  CARD_URL url{};
  if (int32_t rc = UrlOfCredential(ctx, credentialId, &url); rc != 0) return rc;
  return CardRSAPrivateSign(ctx, url, data, dataLength, out, length, false);
}

// Takes the same steps as DRXCARDRSAPrivateSign and likewise ignores the context's current
// container.
int32_t DRXCARDRSAPrivateDecrypt(PDRXCARDContext ctx, uint32_t credentialId, const uint8_t* data, uint32_t dataLength,
                                 uint8_t* out, uint32_t* length) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  EnsureHandles(ctx);
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  CARD_URL url{};
  if (int32_t rc = UrlOfCredential(ctx, credentialId, &url); rc != 0) return rc;
  return CardRSAPrivateDecrypt(ctx, url, data, dataLength, out, length, false);
}

int32_t DRXCARDGetContainerCertificate(PDRXCARDContext ctx, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  // The order of the checks decides the code: with no container set the answer is DRXCARD_BADAID
  // even if length is null too. All of them run before the card is touched.
  if (ctx->currentContainerLength == 0) return DRXCARD_BADAID;
  if (length == nullptr) return DRXCARD_BADPARAM;
  EnsureHandles(ctx);
  if (int32_t rc = LoadCCCFromCache(ctx, false); rc != 0) return rc;
  CARD_URL url{};
  if (int32_t rc = GetCardURLFromAppletAid(ctx, ctx->currentContainer, CurrentLength(ctx), &url); rc != 0) return rc;
  if (int32_t rc = SelectCardURL(ctx, url); rc != 0) return rc;
  const int32_t rc = ReadStaticValue(ctx, url, kTagCertificate, out, length, false);
  // An absent certificate item is turned into an error of its own and a zero length, so the caller
  // can tell an empty container from a failed read. Other codes pass unchanged.
  if (rc == DRXCARD_UNKNOWNCREDID) {
    *length = 0;
    return DRXCARD_NOCERTIFICATE;
  }
  return rc;
}

// Neither checks the context nor sets up its handles; both are left to GetActionAccessRight. The
// reserved pointers are ignored.
int32_t DRXCARDGetActionAccessRight(PDRXCARDContext ctx, uint32_t action, uint32_t credentialId,
                                    const uint32_t* services, int32_t* rights, void* reserved1, int32_t* accessRight,
                                    void* reserved2, void* reserved3) {
  (void)reserved1;
  (void)reserved2;
  (void)reserved3;
  return GetActionAccessRight(ctx, action, credentialId, services, rights, accessRight);
}

}
