// The PIV module's credential, attribute, PIN and key entry points, called
// directly on fake ports with the simulated PIV card, bound in the order the
// card-service layer binds a module.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "drxcard.h"
#include "gscv2access.h"
#include "gscv2props.h"
#include "piv_module_rig.h"
#include "pivpki.h"
#include "tlfmt.h"

namespace tl::piv::testing {
namespace {

// Same value as kStaticCredentialId in pivpki.h. Its top byte, 02, is the family that
// DRXCARDGetCredentialProperties reports for it, since the tests take the family as credential >>
// 24.
constexpr uint32_t kStaticCredential = 0x0220FF00;
// Six bytes, equal to the default minPinLength, so the PIN needs two FF bytes to fill the card's
// eight-byte PIN block.
const Bytes kPin{'2', '7', '1', '8', '2', '8'};
// Taken from the simulated card's default options, so the test and the card hold the same key. It
// is 24 bytes long, and the tests rely on that length.
const Bytes kAdminKey = tl::sim::PivOptions{}.adminKey;

// Fixture for the entry-point tests. GoogleTest builds a new one for each test, so card contents,
// log and context start afresh. A test provisions the card first, then calls Bind, then uses the
// entry points; a test that provisions again for a further case binds again too.
struct Entries : ::testing::Test {
  ModuleRig rig;
  // A reference to the rig's own context, so an assignment to ctx overwrites rig.ctx in place. It
  // has to stay declared after rig, because members are initialised in declaration order.
  DRXCARDContext& ctx = rig.ctx;

  // The layer's binding of a new connection on a fresh card.
  void Bind() {
    // Drops whatever an earlier Bind left in the context: card identifier, current container and
    // handles. Bind returns void because the ASSERT macros need that.
    ctx = DRXCARDContext{};
    ctx.dataCacheHandle = DRXCARD_NO_CACHE_HANDLE;
    ctx.loginCacheHandle = DRXCARD_NO_CACHE_HANDLE;
    ASSERT_EQ(DRXCARDConnect(&ctx), 0);
    uint8_t cuid[DRXCARD_ID_FIELD_SIZE];
    uint32_t length = sizeof cuid;
    // The identifier is asked for while ctx.cuidLength is still 0, the state in which
    // GetCardUIDData selects the card manager before it reads the CPLC data.
    ASSERT_EQ(DRXCARDGetCardProperties(&ctx, cuid, &length, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(Bytes(cuid, cuid + length), rig.card.sim->Manager().GetCplc().Cuid());
    // The identifier must be in the context before the next two calls: values kept per card are
    // stored under it, and ReadPerCardValue fails without one.
    std::memcpy(ctx.cuid, cuid, length);
    ctx.cuidLength = length;
    // Makes the card count as fresh, so that nothing remembered from an earlier binding is served.
    // The second-connection test leaves this step out on purpose.
    ASSERT_EQ(DRXCARDCardRemoval(&ctx), 0);
    // Both 7s are text lengths without the terminating null: "Tolvane" and "Sim PIV" have seven
    // characters each.
    ASSERT_EQ(DRXCARDInitialize(&ctx, 0, 0, "Tolvane", 7, "Sim PIV", 7, 0), 0);
  }

  // Reads one attribute into a buffer of 8192 bytes and cuts it to the answered length. After an
  // error the vector is empty, so old bytes cannot pass for an answer.
  int32_t Read(uint32_t credential, int32_t attribute, Bytes* out) {
    out->assign(8192, 0);
    uint32_t length = static_cast<uint32_t>(out->size());
    const int32_t rc = DRXCARDDataTypeRead(&ctx, credential, attribute, out->data(), &length);
    out->resize(rc == 0 ? length : 0);
    return rc;
  }

  // Opens the card for writes. 0x039B is a key word, algorithm 03 in the high byte and key
  // reference 9B in the low one. It is taken as such when no container is current, which is the
  // case right after Bind.
  int32_t AuthenticateAdmin() {
    return DRXCARDExternalAuth(&ctx, 0x039B, 0, kAdminKey.data(), static_cast<uint32_t>(kAdminKey.size()));
  }

  // Commands with this INS the card received.
  size_t Count(uint8_t ins) const {
    size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise. Callers clear the simulator's log first
    // when the commands of the binding must not count.
    for (uint8_t i : rig.Instructions()) n += i == ins;
    return n;
  }
};

// Text of the first label record, or an empty string when there is none. It uses EXPECT because
// ASSERT cannot be used in a function that returns a value.
std::string LabelOf(const Bytes& records) {
  std::vector<tl::gsc::PkiRecord> items;
  EXPECT_EQ(tl::gsc::ParsePkiRecords(records.data(), static_cast<uint32_t>(records.size()), &items), 0);
  for (const auto& r : items)
    if (r.type == tl::gsc::kRecLabel) return std::string(r.value.begin(), r.value.end());
  return "";
}

// Value of the first record of the given type. A missing record and a record with an empty value
// both give empty bytes.
Bytes RecordOf(const Bytes& records, uint32_t type) {
  std::vector<tl::gsc::PkiRecord> items;
  EXPECT_EQ(tl::gsc::ParsePkiRecords(records.data(), static_cast<uint32_t>(records.size()), &items), 0);
  for (const auto& r : items)
    if (r.type == type) return r.value;
  return {};
}

Bytes ModulusOf(EVP_PKEY* key) {
  // Starting from null makes OpenSSL allocate the number, so this function owns it and has to free
  // it.
  BIGNUM* n = nullptr;
  EVP_PKEY_get_bn_param(key, "n", &n);
  // The size is the fewest bytes that hold the modulus, and BN_bn2bin writes the most significant
  // byte first without leading zeros: 256 bytes for a 2048-bit key.
  Bytes out(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  BN_free(n);
  return out;
}

std::string HexUpper(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // High half first, then the low half: 0x5A gives '5' and then 'A'. A SHA-1 value of 20 bytes
    // becomes 40 characters.
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 0x0F];
  }
  return s;
}

TEST_F(Entries, DRXCARDEnumCredentials_FourKeysOfTwoThousandBitsAndTheFixedCredentials) {
  // The certificates must be on the card before the list is built, because the key size, and with
  // it the type byte of each identifier, comes from the certificate.
  for (const KeySlot& s : {kPivAuth, kSignature, kKeyManagement, kCardAuth}) rig.Provision(s);
  Bind();
  // GetFamilyCredentialList is called directly here, not through an entry point, so the test
  // itself has to make the parsed capability container current first.
  ASSERT_EQ(LoadCCCFromCache(&ctx), 0);
  uint32_t length = 0;
  // Size query: a null buffer gets the needed length, here 16 bytes for four identifiers of four
  // bytes.
  ASSERT_EQ(GetFamilyCredentialList(&ctx, DRXCARD_FAMILY_PKI, nullptr, &length), 0);
  Bytes list(length);
  ASSERT_EQ(GetFamilyCredentialList(&ctx, DRXCARD_FAMILY_PKI, list.data(), &length), 0);
  // Identifiers are stored least significant byte first. 01 01 15 01 is 0x01150101: family 01,
  // type 0x15 (21, RSA 2048) and container 0101.
  EXPECT_EQ(list, (Bytes{0x01, 0x01, 0x15, 0x01, 0x00, 0x01, 0x15, 0x01, 0x02, 0x01, 0x15, 0x01, 0x00, 0x05, 0x15,
                         0x01}));
  // Listed once, the family answers from the cache.
  const size_t commands = rig.Commands();
  ASSERT_EQ(GetFamilyCredentialList(&ctx, DRXCARD_FAMILY_PKI, list.data(), &length), 0);
  EXPECT_EQ(rig.Commands(), commands);

  uint32_t ids[8] = {};
  int32_t types[8] = {};
  uint32_t count = 8;
  // The two -1 arguments leave family and type open. count goes in as the room of the arrays, 8,
  // and comes back as the number of credentials, 6.
  ASSERT_EQ(DRXCARDEnumCredentials(&ctx, -1, -1, ids, types, nullptr, &count), 0);
  // The order is part of the check: the key containers in list order, then the default-container
  // credential, then the PIN.
  EXPECT_EQ(std::vector<uint32_t>(ids, ids + count),
            (std::vector<uint32_t>{kPivAuth.credential, kSignature.credential, kKeyManagement.credential,
                                   kCardAuth.credential, kStaticCredential, DRXCARD_PIN_CREDENTIAL_ID}));
  EXPECT_EQ(types[0], 21);

  // A count below the total answers the total and writes nothing.
  uint32_t small[2] = {7, 7};
  count = 2;
  EXPECT_EQ(DRXCARDEnumCredentials(&ctx, -1, -1, small, nullptr, nullptr, &count), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(small[0], 7u);
  EXPECT_EQ(DRXCARDEnumCredentials(&ctx, 7, -1, nullptr, nullptr, nullptr, &count), DRXCARD_BADPARAM);
}

// A container with neither a certificate nor a stored modulus is still listed, as type 20 (0x14).
// The slot that gives 0x01150101 with a 2048-bit certificate is therefore 0x01140101 here, so
// storing a certificate can change a credential's identifier.
TEST_F(Entries, DRXCARDEnumCredentials_KeyWithoutCertificateCountsAsOneThousandBits) {
  Bind();
  uint32_t ids[4] = {};
  uint32_t count = 4;
  ASSERT_EQ(DRXCARDEnumCredentials(&ctx, DRXCARD_FAMILY_PKI, -1, ids, nullptr, nullptr, &count), 0);
  ASSERT_EQ(count, 4u);
  EXPECT_EQ(ids[0], 0x01140101u);
}

TEST_F(Entries, DRXCARDDataTypeRead_LabelComposition) {
  struct Case {
    const char* what;
    CertificateSpec spec;
    std::string label;
  };
  // The rows fix how the label is put together. The organisation appears only together with a
  // common name: without one, the label falls back to the bare key name even though an
  // organisation is present.
  const Case cases[] = {
      {"common name and organisation", {"Ada Lovelace", "Tolvane Test"}, "Ada Lovelace's Tolvane Test PIV Authentication Key"},
      {"no organisation", {"Ada Lovelace", ""}, "Ada Lovelace's PIV Authentication Key"},
      {"no common name", {"", "Tolvane Test"}, "PIV Authentication Key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rig.Provision(kPivAuth, c.spec);
    Bind();
    DRXCARDClearCard(&ctx);  // nothing cached from the case before
    Bytes records;
    // Attribute 105 is a list of typed records; the label is one of them, and LabelOf picks it
    // out.
    ASSERT_EQ(Read(kPivAuth.credential, 105, &records), 0);
    EXPECT_EQ(LabelOf(records), c.label);
  }
}

TEST_F(Entries, DRXCARDDataTypeRead_AttributesFromTheCertificate) {
  auto key = rig.Provision(kPivAuth, {}, 2048, 1);  // stored compressed
  Bind();
  const Bytes modulus = ModulusOf(key.get());
  uint8_t keyId[SHA_DIGEST_LENGTH];
  // The key identifier is the SHA-1 of the modulus with its most significant byte first and no
  // leading zero, the form ModulusOf returns.
  SHA1(modulus.data(), modulus.size(), keyId);

  Bytes value;
  ASSERT_EQ(Read(kPivAuth.credential, 114, &value), 0);
  // 42 is the two leading bytes 01 01 plus 40 hexadecimal digits, two for each of the 20 hash
  // bytes.
  ASSERT_EQ(value.size(), 42u);
  EXPECT_EQ(value[0], 0x01);
  EXPECT_EQ(value[1], 0x01);
  EXPECT_EQ(std::string(value.begin() + 2, value.end()), HexUpper(keyId, sizeof keyId));

  ASSERT_EQ(Read(kPivAuth.credential, 104, &value), 0);
  // Attribute 104 gives the modulus least significant byte first, so it is compared with the
  // OpenSSL bytes read backwards.
  EXPECT_EQ(value, Bytes(modulus.rbegin(), modulus.rend()));
  ASSERT_EQ(Read(kPivAuth.credential, 105, &value), 0);
  // Exponent 65537 is 0x010001. Stored least significant byte first and filled to four bytes, it
  // is 01 00 01 00.
  EXPECT_EQ(RecordOf(value, tl::gsc::kRecExponent), (Bytes{0x01, 0x00, 0x01, 0x00}));

  // The serial is the certificate's, in DER order, as OpenSSL reads it.
  ASSERT_EQ(Read(kPivAuth.credential, 103, &value), 0);
  const Bytes& der = rig.certificates[kPivAuth.keyRef];
  // d2i_X509 moves the pointer it is given past the parsed data, so it gets a copy and the
  // vector's own pointer stays as it was.
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(x, nullptr);
  // A get0 function hands out a pointer into the certificate. The serial must be compared before
  // X509_free, and it is not freed on its own.
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  EXPECT_EQ(RecordOf(value, tl::gsc::kRecSerial),
            Bytes(ASN1_STRING_get0_data(serial), ASN1_STRING_get0_data(serial) + ASN1_STRING_length(serial)));
  X509_free(x);

  // The certificate itself, decompressed.
  ASSERT_EQ(Read(kPivAuth.credential, 102, &value), 0);
  EXPECT_EQ(value, der);

  // A key container without a certificate: 01 01 and empty attributes.
  ASSERT_EQ(Read(kKeyManagement.credential, 114, &value), 0);
  EXPECT_EQ(value, (Bytes{0x01, 0x01}));
  ASSERT_EQ(Read(kKeyManagement.credential, 103, &value), 0);
  EXPECT_TRUE(value.empty());
}

TEST_F(Entries, DRXCARDDataTypeRead_FixedAnswers) {
  Bind();
  struct Case {
    uint32_t credential;
    int32_t attribute;
    uint32_t room;
    int32_t rc;
    Bytes value;
  };
  // The answers for 214 and 212 are the defaults of PinSettings, minPinLength 6 and weakPinFlag 1.
  // The two rows for attribute 153 sit on either side of its size: seven bytes of room fail and
  // eight are enough.
  const Case cases[] = {
      {DRXCARD_PIN_CREDENTIAL_ID, 214, 8, 0, {6}},
      {DRXCARD_PIN_CREDENTIAL_ID, 212, 8, 0, {1}},
      {DRXCARD_PIN_CREDENTIAL_ID, 217, 8, 0, {0}},
      {0x00170000, 153, 7, DRXCARD_BUFFERTOOSMALL, {}},
      {0x00170000, 153, 8, 0, {'P', 'A', 'S', 'S', 'W', 'O', 'R', 'D'}},
      {0x00170000, 152, 0, DRXCARD_BUFFERTOOSMALL, {}},
      {kPivAuth.credential, 106, 8, DRXCARD_ACCESSDENIED, {}},
      {0x00170000, 150, 8, DRXCARD_NOTSUPPORTED, {}},
      {DRXCARD_PIN_CREDENTIAL_ID, 99, 8, DRXCARD_BADPARAM, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.credential << " attribute " << std::dec << c.attribute);
    // The real buffer has 16 bytes, more than the room announced in each row, so the refusals come
    // from the length passed in.
    Bytes out(16, 0xEE);
    uint32_t length = c.room;
    const int32_t rc = DRXCARDDataTypeRead(&ctx, c.credential, c.attribute, out.data(), &length);
    ASSERT_EQ(rc, c.rc);
    if (rc == 0) {
      EXPECT_EQ(Bytes(out.begin(), out.begin() + length), c.value);
    }
    // On a short buffer the length must come back as the needed size, 8 for "PASSWORD", so that a
    // caller can allocate and try again.
    if (c.attribute == 153 && rc == DRXCARD_BUFFERTOOSMALL) {
      EXPECT_EQ(length, 8u);
    }
  }
}

TEST_F(Entries, DefaultContainerChosenByAlternateNameAndLogonUsage) {
  rig.Provision(kPivAuth, {"Ada", "Tolvane Test", 1, false, true});        // logon usage, no alternate name
  rig.Provision(kSignature, {"Ada", "Tolvane Test", 2, true, false});       // alternate name only
  // The one slot with both an alternate name and logon usage. It comes third in the list, so a
  // choice of the first container, or one by a single criterion, would fail the test.
  auto key = rig.Provision(kKeyManagement, {"Ada", "Tolvane Test", 3, true, true});
  Bind();
  uint32_t id = 0;
  // Nothing has been computed for this card yet, and this call does not compute it. Reading
  // attribute 200 below is what finds the default and stores it.
  EXPECT_EQ(DRXCARDGetDefaultCertCredential(&ctx, &id), DRXCARD_UNKNOWNCREDID);

  Bytes name;
  ASSERT_EQ(Read(kStaticCredential, 200, &name), 0);
  const Bytes modulus = ModulusOf(key.get());
  uint8_t keyId[SHA_DIGEST_LENGTH];
  SHA1(modulus.data(), modulus.size(), keyId);
  // The default container's name is the bare 40 digits, without the 01 01 that attribute 114 puts
  // in front. FindPKICredentialFromContainerInfo leaves out those two bytes as well.
  EXPECT_EQ(std::string(name.begin(), name.end()), HexUpper(keyId, sizeof keyId));
  // Remembered for the card, with the credential it names.
  ASSERT_EQ(DRXCARDGetDefaultCertCredential(&ctx, &id), 0);
  EXPECT_EQ(id, kKeyManagement.credential);

  // Forgotten by deleting the default-container credential.
  ASSERT_EQ(DRXCARDCredentialDelete(&ctx, kStaticCredential), 0);
  EXPECT_EQ(DRXCARDGetDefaultCertCredential(&ctx, &id), DRXCARD_UNKNOWNCREDID);
  // Deleting is accepted for the default-container credential, where it clears the remembered
  // choice, but refused for a key container.
  EXPECT_EQ(DRXCARDCredentialDelete(&ctx, kPivAuth.credential), DRXCARD_NOTSUPPORTED);
}

TEST_F(Entries, DRXCARDLogin_PinReachesTheCardPaddedWithFF) {
  Bind();
  uint32_t flag = 0;
  ASSERT_EQ(DRXCARDIsPIVCard(&ctx, &flag), 0);  // the capability container is made once
  rig.card.sim->ClearLog();
  // PIN id 2 is accepted without a command to the card, which the command count below proves; id 3
  // is refused as a bad parameter.
  EXPECT_EQ(DRXCARDLogin(&ctx, 2, kPin.data(), static_cast<uint32_t>(kPin.size())), 0);
  EXPECT_EQ(rig.Commands(), 0u);
  EXPECT_EQ(DRXCARDLogin(&ctx, 3, kPin.data(), static_cast<uint32_t>(kPin.size())), DRXCARD_BADPARAM);

  const Bytes wrong{'0', '0', '0', '0', '0', '0'};
  EXPECT_EQ(DRXCARDLogin(&ctx, 1, wrong.data(), 6), DRXCARD_BADAUTHENTICATION);
  uint32_t tries = 0;
  EXPECT_EQ(DRXCARDPinVerifiedCheck(&ctx, 1, &tries), DRXCARD_ACCESSDENIED);
  // One wrong PIN leaves two tries. The check reports them together with DRXCARD_ACCESSDENIED, the
  // answer for a PIN that is not verified.
  EXPECT_EQ(tries, 2u);
  ASSERT_EQ(DRXCARDLogin(&ctx, 1, kPin.data(), static_cast<uint32_t>(kPin.size())), 0);
  // Keeps the last matching command, so the correct PIN replaces the wrong one sent before it. A
  // match has 13 bytes (five of header, eight of PIN) and INS 20. Data that begins with FF is left
  // out, because it is the filler sent after PIN commands and not a PIN.
  Bytes verify;
  for (const auto& e : rig.card.sim->Log())
    if (e.command.size() == 13 && e.command[1] == 0x20 && e.command[5] != 0xFF) verify = e.command;
  EXPECT_EQ(verify, (Bytes{0x00, 0x20, 0x00, 0x80, 0x08, '2', '7', '1', '8', '2', '8', 0xFF, 0xFF}));
  EXPECT_EQ(DRXCARDPinVerifiedCheck(&ctx, 1, &tries), 0);
  // PIN id 2 is not supported by this check, although DRXCARDLogin answers 0 for it.
  EXPECT_EQ(DRXCARDPinVerifiedCheck(&ctx, 2, &tries), DRXCARD_NOTSUPPORTED);

  // Logout selects the card manager, which ends the verified state.
  ASSERT_EQ(DRXCARDLogout(&ctx, 1, 1), 0);
  EXPECT_FALSE(rig.card.piv->PinVerified());
}

TEST_F(Entries, DRXCARDPinSet_AndUnlockPin) {
  Bind();
  const Bytes next{'1', '2', '3', '4', '5', '6', '7', '8'};
  // The new PIN has eight digits and fills the PIN block, so this case runs without FF padding,
  // unlike the six-digit PIN it replaces.
  ASSERT_EQ(DRXCARDPinSet(&ctx, 1, kPin.data(), 6, next.data(), 8), 0);
  ASSERT_EQ(DRXCARDLogin(&ctx, 1, next.data(), 8), 0);
  const Bytes puk = tl::sim::PivOptions{}.puk;
  ASSERT_EQ(DRXCARDUnlockPin(&ctx, 1, puk.data(), static_cast<uint32_t>(puk.size()), kPin.data(), 6), 0);
  // Proves that the unlock set a new PIN as well: the card now takes the six-digit PIN in place of
  // the eight-digit one set above.
  EXPECT_EQ(DRXCARDLogin(&ctx, 1, kPin.data(), 6), 0);
  EXPECT_EQ(DRXCARDPinSet(&ctx, 2, kPin.data(), 6, next.data(), 8), 0);
  uint32_t length = 0;
  EXPECT_EQ(DRXCARDGetUnlockChallenge(&ctx, 1, nullptr, &length), DRXCARD_NOTSUPPORTED);
}

TEST_F(Entries, DRXCARDGetLoginAPDU_HeadersWithoutAndWithSelection) {
  Bind();
  rig.card.sim->ClearLog();
  uint32_t length = 0;
  ASSERT_EQ(DRXCARDGetLoginAPDU(&ctx, 1, nullptr, &length), 0);
  EXPECT_EQ(length, 5u);
  // The header is fixed, so the size query can be answered without the card. The log was cleared
  // after Bind for this check.
  EXPECT_EQ(rig.Commands(), 0u);
  uint8_t header[5];
  length = 4;
  EXPECT_EQ(DRXCARDGetLoginAPDU(&ctx, 1, header, &length), DRXCARD_BUFFERTOOSMALL);
  length = sizeof header;
  ASSERT_EQ(DRXCARDGetLoginAPDU(&ctx, 1, header, &length), 0);
  EXPECT_EQ(Bytes(header, header + 5), (Bytes{0x00, 0x20, 0x00, 0x80, 0x08}));
  ASSERT_EQ(DRXCARDGetChangePinAPDU(&ctx, 1, header, &length), 0);
  // The last byte is 0x10, 16 bytes of data: the old and the new PIN, eight bytes each. The login
  // header above has 08 for a single PIN.
  EXPECT_EQ(Bytes(header, header + 5), (Bytes{0x00, 0x24, 0x00, 0x80, 0x10}));
}

TEST_F(Entries, DRXCARDGetLoginResponse_StatusWords) {
  Bind();
  struct Case {
    uint16_t sw;
    int32_t rc;
    bool renewed;
  };
  // This mapping is not the one of STATUSGetReturnCode: there 6300 is a failed authentication and
  // 6A80 a bad parameter. Here the low digit of 63 Cx counts the tries left, so 63C0 means locked
  // and 63C2 a wrong PIN with two tries remaining.
  const Case cases[] = {
      {0x9000, 0, false},
      {0x6983, DRXCARD_CARDLOCKED, true},
      {0x6300, DRXCARD_CARDLOCKED, true},
      {0x63C0, DRXCARD_CARDLOCKED, true},
      {0x63C2, DRXCARD_BADAUTHENTICATION, false},
      {0x6A80, DRXCARD_COMMUNICATIONERROR, false},
  };
  // A marker is written to the login cache before each call. If it can no longer be read
  // afterwards, the login data was renewed, which is expected for the answers that mean a locked
  // card and not for the others.
  const uint8_t marker[1] = {1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sw);
    (void)tl::gsc::CacheWriteItem(&ctx, tl::gsc::kLoginData, 0x7777, marker, 1);
    EXPECT_EQ(DRXCARDGetLoginResponse(&ctx, c.sw), c.rc);
    uint8_t back[1];
    uint32_t n = 1;
    const bool kept = tl::gsc::CacheReadItem(&ctx, tl::gsc::kLoginData, 0x7777, back, &n) == 0 && n == 1;
    EXPECT_EQ(kept, !c.renewed);
  }
}

TEST_F(Entries, DRXCARDGetActionAccessRight_Table) {
  rig.Provision(kPivAuth);
  Bind();
  struct Case {
    uint32_t action;
    uint32_t id;
    int32_t right;
  };
  // For action 11 the id is a key word: 0x079A is algorithm 07 (RSA 2048) and key 9A. The other
  // rows pass a credential identifier, or 0 where the right does not depend on one.
  const Case cases[] = {
      {1, 0, 200},                           // no URL: U none -> 200
      {2, 0, 201},
      {3, kPivAuth.credential, 202},         // U of the key container
      {5, 0, 200},
      {6, 0, 202},
      {7, 0, 206},
      {8, kPivAuth.credential, 206},         // K of the PIV authentication key
      {8, kSignature.credential, 205},       // the signature key needs the PIN each time
      {8, 0x00170000, -1},                   // SKI: no URL, K none
      {9, kPivAuth.credential, 200},
      {9, kStaticCredential, 200},           // default-container credential
      {10, kPivAuth.credential, 202},
      {11, 0x079A, 206},                     // RSA 2048 key 9A
      {11, 0x039B, 200},                     // card-management key: no URL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "action " << c.action << " id " << std::hex << c.id);
    // A value that is no access right, so an output left unwritten would show up as a mismatch.
    int32_t right = 12345;
    ASSERT_EQ(DRXCARDGetActionAccessRight(&ctx, c.action, c.id, nullptr, nullptr, nullptr, &right, nullptr, nullptr),
              0);
    EXPECT_EQ(right, c.right);
  }
  int32_t right = 12345;
  ASSERT_EQ(DRXCARDGetActionAccessRight(&ctx, 0, 0, nullptr, nullptr, nullptr, &right, nullptr, nullptr), 0);
  // Action 0 succeeds but writes no right: the marker value is still there.
  EXPECT_EQ(right, 12345);
}

TEST_F(Entries, DRXCARDDataTypeUpdate_CertificateStoredCompressedAboveTheThreshold) {
  rig.Provision(kPivAuth);
  Bind();
  ASSERT_EQ(AuthenticateAdmin(), 0);
  // Attributes derived from the old certificate go with it.
  Bytes before;
  // Reading attribute 103 before the update puts data derived from the first certificate in the
  // cache. Without this read, the check at the end would have nothing outdated to catch.
  ASSERT_EQ(Read(kPivAuth.credential, 103, &before), 0);

  Bytes compressible(1500);
  // Repeats an 11-letter word 1500 bytes long, which deflate shrinks well. The index i % 11 stops
  // at the last letter, so the terminating null is not copied.
  for (size_t i = 0; i < compressible.size(); ++i) compressible[i] = static_cast<uint8_t>("certificate"[i % 11]);
  Bytes noise(1200);
  // Random bytes do not deflate, and gzip adds at least 18 bytes of header and trailer. The result
  // would be longer than 1200 bytes, so the module has to store the data as given.
  ASSERT_EQ(RAND_bytes(noise.data(), static_cast<int>(noise.size())), 1);
  struct Case {
    const char* what;
    Bytes certificate;
    uint8_t flag;
  };
  const Case cases[] = {
      {"10 bytes, stored as given", Bytes(10, 0x30), 0},
      {"1500 bytes that shrink, stored gzip", compressible, 1},
      {"1200 bytes that do not shrink, stored as given", noise, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(DRXCARDDataTypeUpdate(&ctx, kPivAuth.credential, 102, 0xFF, c.certificate.data(),
                                    static_cast<uint32_t>(c.certificate.size())),
              0);
    const Bytes object = *rig.card.piv->Object(kPivAuth.objectTag);
    uint16_t n = 0;
    // The TLV helper is called twice for each tag: with a null buffer it sets n to the value's
    // length, then it copies into a buffer of that size.
    ASSERT_EQ(TLFMTBERTLVGetBufferEx(0x71, nullptr, &n, object.data(), static_cast<uint16_t>(object.size())), 0);
    Bytes flag(n);
    ASSERT_EQ(TLFMTBERTLVGetBufferEx(0x71, flag.data(), &n, object.data(), static_cast<uint16_t>(object.size())), 0);
    // The one-byte CertInfo value tells a reader whether to decompress, so it has to agree with
    // the form in which the certificate was stored.
    EXPECT_EQ(flag, Bytes{c.flag});
    ASSERT_EQ(TLFMTBERTLVGetBufferEx(0x70, nullptr, &n, object.data(), static_cast<uint16_t>(object.size())), 0);
    Bytes stored(n);
    ASSERT_EQ(TLFMTBERTLVGetBufferEx(0x70, stored.data(), &n, object.data(), static_cast<uint16_t>(object.size())), 0);
    if (c.flag == 1) {
      EXPECT_LT(stored.size(), c.certificate.size());
      EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 2), (Bytes{0x1F, 0x8B}));
    } else {
      EXPECT_EQ(stored, c.certificate);
    }
    Bytes back;
    // The reader gets the original bytes back in all three rows, whether they were stored
    // compressed or not.
    ASSERT_EQ(Read(kPivAuth.credential, 102, &back), 0);
    EXPECT_EQ(back, c.certificate);
  }
  // The last one is no certificate: nothing derived from the first is served.
  Bytes after;
  // The stored value is now the random data. The attribute has to be derived anew and fails, where
  // a leftover cache entry would have answered 0.
  EXPECT_EQ(Read(kPivAuth.credential, 103, &after), DRXCARD_UNKNOWN_ERROR);
  EXPECT_EQ(DRXCARDDataTypeUpdate(&ctx, kPivAuth.credential, 103, 5, nullptr, 0), 0);
  EXPECT_EQ(DRXCARDDataTypeUpdate(&ctx, kPivAuth.credential, 104, 5, nullptr, 0), DRXCARD_BADPARAM);
}

TEST_F(Entries, DRXCARDSmartCardGenerateKey_TwoThousandBitsInEitherTemplateForm) {
  Bind();
  ASSERT_EQ(AuthenticateAdmin(), 0);
  for (bool bare : {false, true}) {
    SCOPED_TRACE(bare ? "bare list" : "7F 49 template");
    // Lets the card answer with or without the outer 7F 49 template; the module must find modulus
    // and exponent in both forms.
    rig.card.piv->SetBareTemplate(bare);
    Bytes modulus(256), exponent(8);
    uint32_t modulusLength = 256, exponentLength = 8;
    ASSERT_EQ(DRXCARDSmartCardGenerateKey(&ctx, kPivAuth.credential, 2048, nullptr, 0, exponent.data(),
                                          &exponentLength, modulus.data(), &modulusLength),
              0);
    EXPECT_EQ(modulusLength, 256u);
    // The exponent comes in three bytes here, not filled to four as in attribute 105. 01 00 01
    // reads the same in both directions, so this check does not fix a byte order.
    EXPECT_EQ(Bytes(exponent.begin(), exponent.begin() + exponentLength), (Bytes{0x01, 0x00, 0x01}));
    // A 2048-bit modulus has its top bit set. Finding that bit in the first byte shows that the
    // value starts there, without a leading zero.
    EXPECT_NE(modulus[0] & 0x80, 0);
    // The modulus room of the caller bounds the copy.
    modulusLength = 100;
    // The exponent outputs may be null. With room for 100 bytes, the call reports the 256 it
    // needs.
    EXPECT_EQ(DRXCARDSmartCardGenerateKey(&ctx, kPivAuth.credential, 2048, nullptr, 0, nullptr, nullptr,
                                          modulus.data(), &modulusLength),
              DRXCARD_BUFFERTOOSMALL);
    EXPECT_EQ(modulusLength, 256u);
  }
  // 4096 bits: refused before any command.
  const size_t commands = rig.Commands();
  Bytes modulus(512);
  uint32_t modulusLength = 512;
  EXPECT_EQ(DRXCARDSmartCardGenerateKey(&ctx, kPivAuth.credential, 4096, nullptr, 0, nullptr, nullptr,
                                        modulus.data(), &modulusLength),
            DRXCARD_NOTSUPPORTED);
  EXPECT_EQ(rig.Commands(), commands);
}

TEST_F(Entries, DRXCARDExternalAuth_KeyLengthAndAlgorithmChecked) {
  Bind();
  // Offers only the first 16 of the 24 key bytes. The length is checked against the algorithm in
  // the key word, and the card stays unauthenticated.
  EXPECT_EQ(DRXCARDExternalAuth(&ctx, 0x039B, 0, kAdminKey.data(), 16), DRXCARD_BADPARAM);
  EXPECT_FALSE(rig.card.piv->AdminAuthenticated());
  Bytes wrong = kAdminKey;
  // DES ignores the lowest bit of each key byte. Flipping that bit would leave an equivalent key
  // that still authenticates, so the top bit is changed.
  wrong[0] ^= 0x80;  // not a parity bit
  EXPECT_NE(DRXCARDExternalAuth(&ctx, 0x039B, 0, wrong.data(), 24), 0);
  ASSERT_EQ(AuthenticateAdmin(), 0);
  EXPECT_TRUE(rig.card.piv->AdminAuthenticated());
}

TEST_F(Entries, DRXCARDRSAPrivateSign_AndDecryptWithTheCardKey) {
  auto key = rig.Provision(kPivAuth);
  Bind();
  const Bytes digest(32, 0x5A);
  Bytes signature(256);
  uint32_t length = 256;
  // The key needs a verified PIN, so signing is refused before the login. length is set again
  // afterwards because it is an in/out value.
  EXPECT_EQ(DRXCARDRSAPrivateSign(&ctx, kPivAuth.credential, digest.data(), 32, signature.data(), &length),
            DRXCARD_ACCESSDENIED);
  ASSERT_EQ(DRXCARDLogin(&ctx, 1, kPin.data(), 6), 0);
  length = 256;
  ASSERT_EQ(DRXCARDRSAPrivateSign(&ctx, kPivAuth.credential, digest.data(), 32, signature.data(), &length), 0);
  ASSERT_EQ(length, 256u);
  EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(key.get(), nullptr);
  ASSERT_EQ(EVP_PKEY_verify_init(v), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(v, RSA_PKCS1_PADDING), 1);
  // No digest algorithm is set on this context, so OpenSSL compares the unpadded content with the
  // 32 bytes directly. The signature must therefore hold the input as given, with PKCS #1 padding
  // but no DigestInfo around it.
  EXPECT_EQ(EVP_PKEY_verify(v, signature.data(), length, digest.data(), digest.size()), 1);
  EVP_PKEY_CTX_free(v);

  const std::string message = "a secret for the card";
  EVP_PKEY_CTX* e = EVP_PKEY_CTX_new(key.get(), nullptr);
  ASSERT_EQ(EVP_PKEY_encrypt_init(e), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(e, RSA_PKCS1_PADDING), 1);
  Bytes cryptogram(256);
  // n goes in as the room of the buffer and comes out as the cryptogram's length.
  size_t n = cryptogram.size();
  ASSERT_EQ(EVP_PKEY_encrypt(e, cryptogram.data(), &n, reinterpret_cast<const uint8_t*>(message.data()),
                             message.size()),
            1);
  EVP_PKEY_CTX_free(e);
  Bytes plain(256);
  length = 256;
  // Runs on the login made before the signature: this key does not ask for the PIN again at each
  // use.
  ASSERT_EQ(DRXCARDRSAPrivateDecrypt(&ctx, kPivAuth.credential, cryptogram.data(), static_cast<uint32_t>(n),
                                     plain.data(), &length),
            0);
  // The answer is the bare message, so the padding has been removed and length is that of the
  // text, not of the 256-byte block.
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + length), message);
}

TEST_F(Entries, CardLevelAnswers) {
  Bind();
  char model[8];
  uint32_t length = 4;
  EXPECT_EQ(DRXCARDGetDataModel(&ctx, model, &length), DRXCARD_BUFFERTOOSMALL);
  // The length includes the terminating null: "0x10" is four characters, five bytes in all, so
  // room for four is too small.
  EXPECT_EQ(length, 5u);
  length = sizeof model;
  ASSERT_EQ(DRXCARDGetDataModel(&ctx, model, &length), 0);
  EXPECT_STREQ(model, "0x10");
  uint32_t flag = 7;
  ASSERT_EQ(DRXCARDIsPIVCard(&ctx, &flag), 0);
  EXPECT_EQ(flag, 1u);
  ASSERT_EQ(DRXCARDIsCACCard(&ctx, &flag), 0);
  EXPECT_EQ(flag, 0u);
  EXPECT_EQ(DRXCARDClearCard(&ctx), DRXCARD_NOTSUPPORTED);
  EXPECT_EQ(DRXCARDUpdateCardNeeded(&ctx, 0, 0, 0, nullptr), DRXCARD_NOTIMPLEMENTED);
  uint32_t id = 0;
  // No credential can be added for type 21: the PKI containers of the card are a fixed set, so
  // there is no free identifier to hand out.
  EXPECT_EQ(DRXCARDInitCredential(&ctx, DRXCARD_FAMILY_PKI, 21, nullptr, nullptr, nullptr, &id), DRXCARD_NOMOREID);

  DRXCARD_CONTAINER_ENTRY entries[11];
  uint32_t count = 0;
  ASSERT_EQ(DRXCARDGetContainerList(&ctx, nullptr, &count), 0);
  ASSERT_EQ(count, 11u);
  ASSERT_EQ(DRXCARDGetContainerList(&ctx, entries, &count), 0);
  // Expected object identifiers of entries 1 to 10; entry 0 is not compared. Each entry is the
  // five bytes A0 00 00 03 08 followed by the identifier, high byte first, so 0xDB00 ends in DB
  // 00.
  const uint16_t oids[] = {0xDB00, 0x3000, 0x6010, 0x3001, 0x6030, 0x0101, 0x0100, 0x0102, 0x0500, 0x9000};
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(Bytes(entries[i + 1].id, entries[i + 1].id + entries[i + 1].length),
              (Bytes{0xA0, 0x00, 0x00, 0x03, 0x08, static_cast<uint8_t>(oids[i] >> 8), static_cast<uint8_t>(oids[i])}));
  }

  DRXCARD_PKI_KEY_INFO keys[2];
  DRXCARD_CARD_PROPERTIES properties{};
  properties.pki = keys;
  // Room for two keys on a card with four. The call fails and pkiCount comes back as the number
  // needed.
  properties.pkiCount = 2;
  EXPECT_EQ(DRXCARDGetCardProperties(&ctx, nullptr, nullptr, nullptr, &properties, nullptr, nullptr),
            DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(properties.pkiCount, 4u);

  // A key container whose certificate is missing.
  std::memcpy(ctx.currentContainer, entries[6].id, 7);
  ctx.currentContainerLength = 7;
  uint8_t certificate[16];
  length = sizeof certificate;
  EXPECT_EQ(DRXCARDGetContainerCertificate(&ctx, certificate, &length), DRXCARD_NOCERTIFICATE);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(DRXCARDSetStaticBuffer(&ctx, certificate, 1, certificate, 4), DRXCARD_BADPARAM);

  DRXCARD_BUFFER group1[5] = {};
  uint8_t fabricator[2];
  group1[0].data = fabricator;
  // Only the first of the five fields has a buffer; the other fields and groups are null and are
  // skipped. The field's length goes in as 0 and comes back as 2, so it is an answer and not the
  // buffer's room.
  ASSERT_EQ(DRXCARDGetCardUIDData(&ctx, group1, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(group1[0].length, 2u);
  const auto& cplc = rig.card.sim->Manager().GetCplc().bytes;
  EXPECT_EQ(Bytes(fabricator, fabricator + 2), Bytes(cplc.begin(), cplc.begin() + 2));
}

TEST_F(Entries, GetCardUIDData_ResendsOnWrongLengthThenGetsTheResponse) {
  rig.card.sim->Manager().SetCplcMode(tl::sim::CardManager::CplcMode::kVia61);
  rig.card.sim->ClearLog();
  // Without an identifier in the context the card manager is selected before the CPLC data is
  // asked for. The test calls the function directly and does not bind.
  ctx.cuidLength = 0;
  uint8_t cplc[64];
  uint32_t length = sizeof cplc;
  ASSERT_EQ(GetCardUIDData(&ctx, cplc, &length), 0);
  EXPECT_EQ(length, 42u);
  std::vector<Bytes> sent;
  for (const auto& e : rig.card.sim->Log())
    if (e.command.size() == 5) sent.push_back(e.command);
  // Stops here when too few commands were sent, since size() - 3 on a shorter list would wrap
  // around and index out of bounds.
  ASSERT_GE(sent.size(), 3u);
  // 0x2D is 45: the 42 bytes of CPLC data plus two bytes for tag 9F 7F and one for the length. The
  // request is repeated with length 00, and the 45 bytes are then fetched with GET RESPONSE (INS
  // C0).
  EXPECT_EQ(sent[sent.size() - 3], (Bytes{0x80, 0xCA, 0x9F, 0x7F, 0x2D}));
  EXPECT_EQ(sent[sent.size() - 2], (Bytes{0x80, 0xCA, 0x9F, 0x7F, 0x00}));
  EXPECT_EQ(sent[sent.size() - 1], (Bytes{0x00, 0xC0, 0x00, 0x00, 0x2D}));
}

TEST_F(Entries, ContainerEntries_DataObjectAndKeyContainer) {
  rig.Provision(kPivAuth);
  // CHUID: tags 30, 34 and FE.
  const Bytes chuid{0x30, 0x04, 0xAA, 0xBB, 0xCC, 0xDD, 0x34, 0x03, 0x01, 0x02, 0x03, 0xFE, 0x00};
  rig.card.piv->SetObject(tl::sim::kPivTagChuid, chuid);
  Bind();
  ASSERT_EQ(DRXCARDSelectContainerByService(&ctx, 20), 0);
  ASSERT_EQ(Bytes(ctx.currentContainer, ctx.currentContainer + ctx.currentContainerLength),
            (Bytes{0xA0, 0x00, 0x00, 0x03, 0x08, 0x30, 0x00}));
  uint8_t tags[8];
  uint32_t count = sizeof tags;
  ASSERT_EQ(DRXCARDReadTagList(&ctx, tags, &count), 0);
  // Tags are listed in the order of the object, and FE is included although its value is empty.
  EXPECT_EQ(Bytes(tags, tags + count), (Bytes{0x30, 0x34, 0xFE}));
  uint8_t value[8];
  uint32_t length = 2;
  EXPECT_EQ(DRXCARDReadValue(&ctx, 0x34, value, &length), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(length, 3u);
  length = sizeof value;
  ASSERT_EQ(DRXCARDReadValue(&ctx, 0x34, value, &length), 0);
  EXPECT_EQ(Bytes(value, value + length), (Bytes{0x01, 0x02, 0x03}));
  uint32_t present = 0, size = 0;
  ASSERT_EQ(DRXCARDCheckDataPresence(&ctx, 0, &present, &size), 0);
  EXPECT_EQ(present, 1u);
  // The size is that of the whole object with tags and lengths: 6 + 5 + 2 = 13 bytes.
  EXPECT_EQ(size, chuid.size());

  // Writes need the card-management key.
  const uint8_t next[1] = {0x09};
  EXPECT_EQ(DRXCARDUpdateValue(&ctx, 0x34, next, 1), DRXCARD_ACCESSDENIED);
  // The card-management key is named by its key word when no container is current.
  const uint32_t current = ctx.currentContainerLength;
  // Only the length is cleared. The container bytes stay in place, so putting the length back
  // makes the same container current again.
  ctx.currentContainerLength = 0;
  ASSERT_EQ(AuthenticateAdmin(), 0);
  ctx.currentContainerLength = current;
  ASSERT_EQ(DRXCARDUpdateValue(&ctx, 0x34, next, 1), 0);
  ASSERT_EQ(DRXCARDDataDelete(&ctx, 0x30), 0);
  // The update replaced the three-byte value of tag 34 by one byte, and the delete took out tag 30
  // with its value. Tag FE, which neither call touched, is still at the end.
  EXPECT_EQ(*rig.card.piv->Object(tl::sim::kPivTagChuid), (Bytes{0x34, 0x01, 0x09, 0xFE, 0x00}));
  Bytes whole(64);
  length = static_cast<uint32_t>(whole.size());
  ASSERT_EQ(DRXCARDPIVGetData(&ctx, ctx.currentContainer, 7, whole.data(), &length), 0);
  EXPECT_EQ(Bytes(whole.begin(), whole.begin() + length), (Bytes{0x34, 0x01, 0x09, 0xFE, 0x00}));

  // The PIV authentication key container.
  const uint8_t key[7] = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x01, 0x01};
  std::memcpy(ctx.currentContainer, key, sizeof key);
  ctx.currentContainerLength = sizeof key;
  ASSERT_EQ(DRXCARDSelectContainer(&ctx), 0);
  DRXCARD_CONTAINER_PROPERTIES p;
  // Filled with FF so that a field the call does not write stands out from one that it sets.
  std::memset(&p, 0xFF, sizeof p);
  // In/out: room for ten version bytes goes in, and the four in use come back.
  p.versionLength = 10;
  ASSERT_EQ(DRXCARDGetContainerPropertiesEx(&ctx, &p), 0);
  EXPECT_EQ(p.family, 1u);
  // The key size is in bytes: 2048 bits are 256.
  EXPECT_EQ(p.keySize, 256u);
  EXPECT_EQ(p.containerIdLength, 7u);
  EXPECT_EQ(Bytes(p.containerId, p.containerId + 7), Bytes(key, key + 7));
  EXPECT_EQ(p.accessSign, static_cast<uint32_t>(tl::gsc::DRXCARDToApplet_AR(206)));
  EXPECT_EQ(p.versionLength, 4u);
  EXPECT_EQ(p.usageCounter, 0xFFFFFFFFu);
  uint8_t certificate[4096];
  length = sizeof certificate;
  ASSERT_EQ(DRXCARDGetContainerCertificate(&ctx, certificate, &length), 0);
  EXPECT_EQ(Bytes(certificate, certificate + length), rig.certificates[kPivAuth.keyRef]);

  uint32_t state = 0;
  ASSERT_EQ(DRXCARDGetCardManagerState(&ctx, &state), 0);
  EXPECT_EQ(state, DRXCARD_CM_STATE_OPEN);
}

TEST_F(Entries, DRXCARDGetCredentialProperties_ServicesAndRights) {
  Bind();
  struct Case {
    uint32_t credential;
    uint32_t count;
    std::vector<int32_t> rights;
    uint32_t flag;
  };
  // The first two rights follow the use of the key: 205 for the signature key, which needs the PIN
  // at every use, and 200 for the card authentication key. The third is 202 for both.
  const Case cases[] = {
      {kSignature.credential, 6, {205, 205, 202, 200, 200, 206}, 0},  // PIN at every use
      {kCardAuth.credential, 6, {200, 200, 202, 200, 200, 200}, 0},
      {0x00170000, 5, {206, 201, 201, 201, 201}, 0},
      {kStaticCredential, 4, {200, 200, 201, 201}, 0},
      {DRXCARD_PIN_CREDENTIAL_ID, 12, {201, 201, 201, 201, 201, 200, 201, 200, 200, 201, 201, 201}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.credential);
    // The arrays hold 12 entries because the PIN row, the largest, has 12 services.
    int32_t family = -1, type = -1, services[12] = {}, rights[12] = {};
    // count goes in as 0 and the rights are still written, so it is only an output here and the
    // arrays must be large enough beforehand. In DRXCARDEnumCredentials it is the room.
    uint32_t count = 0, flag = 9;
    ASSERT_EQ(DRXCARDGetCredentialProperties(&ctx, c.credential, &family, &type, services, rights, &count, &flag), 0);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(std::vector<int32_t>(rights, rights + count), c.rights);
    EXPECT_EQ(family, static_cast<int32_t>(c.credential >> 24));
    EXPECT_EQ(flag, c.flag);
  }
  EXPECT_EQ(DRXCARDGetCredentialProperties(&ctx, 0x05000000, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            DRXCARD_UNKNOWNCREDID);
}

// A certificate that cannot be read answers an error, never 0 bytes with
// success: no certificate on the card, a CertInfo that is missing or not one
// byte, or a GET DATA that fails (6D 00, as from the card manager when the
// PIV application is not the selected one).
TEST_F(Entries, DRXCARDDataTypeRead_CertificateThatCannotBeReadIsAnError) {
  struct Case {
    const char* name;
    Bytes object;     // of the PIV authentication slot; empty: none
    uint16_t sw;      // the card's answer to GET DATA; 0: its own
    int32_t expected;
  };
  const Case cases[] = {
      {"no object", {}, 0, DRXCARD_NOCERTIFICATE},
      {"no CertInfo", {0x70, 0x03, 0x30, 0x01, 0x00, 0xFE, 0x00}, 0, DRXCARD_NOCERTIFICATE},
      {"CertInfo of two bytes", {0x70, 0x03, 0x30, 0x01, 0x00, 0x71, 0x02, 0x00, 0x00, 0xFE, 0x00}, 0,
       DRXCARD_NOCERTIFICATE},
      {"GET DATA answers 6D 00", tl::sim::PivCertificateObject({0x30, 0x01, 0x00}, 0), 0x6D00,
       DRXCARD_WRONGCARDEDGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The switch of the last row is persistent. It has to be cleared before the next binding, or
    // it would also affect that binding's commands.
    rig.card.sim->ClearSwitches();
    if (c.object.empty()) {
      rig.card.piv->RemoveObject(kPivAuth.objectTag);
    } else {
      rig.card.piv->SetObject(kPivAuth.objectTag, c.object);
    }
    Bind();
    // Set after Bind, so that the binding gets the card's own answers and only the certificate
    // read meets the failure. INS CB is GET DATA, and the status table turns 6D00 into
    // DRXCARD_WRONGCARDEDGE.
    if (c.sw != 0)
      rig.card.sim->AddSwitch(tl::sim::Switch::Of(tl::sim::SwitchKind::kSw).OnIns(0xCB).WithSw(c.sw).Persistent());
    Bytes value;
    EXPECT_EQ(Read(kPivAuth.credential, 102, &value), c.expected);
    uint32_t length = 77;
    // A size query has to fail in the same way. Success with length 0 would tell the caller that
    // an empty certificate exists.
    EXPECT_EQ(DRXCARDDataTypeRead(&ctx, kPivAuth.credential, 102, nullptr, &length), c.expected);
  }
}

TEST_F(Entries, AbsentObjectsAreAskedOnceAndTheFirstCertificateCreatesTheObject) {
  Bind();
  uint32_t flag = 0;
  // Has the capability container made before the log is cleared, so that the counts below hold
  // nothing but certificate reads.
  ASSERT_EQ(DRXCARDIsPIVCard(&ctx, &flag), 0);
  rig.card.sim->ClearLog();
  Bytes value;
  EXPECT_EQ(Read(kKeyManagement.credential, 102, &value), DRXCARD_NOCERTIFICATE);
  const size_t reads = Count(0xCB);
  EXPECT_EQ(reads, 1u);
  // The absence itself is remembered, so this second read sends no further GET DATA, as the total
  // of four below confirms.
  EXPECT_EQ(Read(kKeyManagement.credential, 102, &value), DRXCARD_NOCERTIFICATE);
  uint32_t ids[4];
  uint32_t count = 4;
  ASSERT_EQ(DRXCARDEnumCredentials(&ctx, DRXCARD_FAMILY_PKI, -1, ids, nullptr, nullptr, &count), 0);
  EXPECT_EQ(Count(0xCB), 1u + 3u);  // the three other slots, once each

  ASSERT_EQ(AuthenticateAdmin(), 0);
  auto key = NewRsaKey(2048);
  const Bytes certificate = MakeCertificate(key.get(), {});
  // The update must also drop the remembered absence. Otherwise the read that follows would still
  // answer DRXCARD_NOCERTIFICATE from the cache.
  ASSERT_EQ(DRXCARDDataTypeUpdate(&ctx, kKeyManagement.credential, 102, 0xFF, certificate.data(),
                                  static_cast<uint32_t>(certificate.size())),
            0);
  ASSERT_TRUE(rig.card.piv->Object(kKeyManagement.objectTag).has_value());
  ASSERT_EQ(Read(kKeyManagement.credential, 102, &value), 0);
  EXPECT_EQ(value, certificate);
}

TEST_F(Entries, SecondConnectionReadsTheIdentifierAndStillReachesThePivApplication) {
  Bind();
  ASSERT_EQ(DRXCARDLogin(&ctx, 1, kPin.data(), 6), 0);  // the PIV application is the remembered selection
  // Another connection to the same card, not fresh: no card removal.
  DRXCARDContext second{};
  second.dataCacheHandle = DRXCARD_NO_CACHE_HANDLE;
  second.loginCacheHandle = DRXCARD_NO_CACHE_HANDLE;
  uint8_t cuid[DRXCARD_ID_FIELD_SIZE];
  uint32_t length = sizeof cuid;
  // second has no identifier yet, so this call selects the card manager on the card and ends the
  // selection that the first connection relied on.
  ASSERT_EQ(DRXCARDGetCardProperties(&second, cuid, &length, nullptr, nullptr, nullptr, nullptr), 0);
  std::memcpy(second.cuid, cuid, length);
  second.cuidLength = length;
  ASSERT_EQ(DRXCARDInitialize(&second, 0, 0, "Tolvane", 7, "Sim PIV", 7, 0), 0);
  // Reading the identifier selected the card manager: the PIV application is
  // selected again before the PIN goes out.
  EXPECT_EQ(DRXCARDLogin(&second, 1, kPin.data(), 6), 0);
  // Asks the simulated card itself, so the test does not rest on the return code alone: the PIN
  // did reach the PIV application.
  EXPECT_TRUE(rig.card.piv->PinVerified());
}

}  // namespace
}  // namespace tl::piv::testing
