// The CHUID, facial image and fingerprint loads on the link-time DRXH* fake,
// with cardholder objects made at test time.
#include <gtest/gtest.h>

#include <string>

#include "card_management.h"
#include "drxhat.h"
#include "piv_biometric.h"
#include "piv_chuid.h"
#include "tl/drxh_fake.h"
#include "tl/sim/piv_objects.h"

namespace {

using tl::drxhfake::Fake;
using tl::sim::Bytes;

// The items of an object built by the simulator's builder: {tag, value}.
std::vector<std::pair<uint8_t, Bytes>> Items(const Bytes& object) {
  // Each item is a tag byte, a length and the value. A first length byte of 0x81 means one more
  // length byte follows, and 0x82 means two, high byte first; other first bytes are taken as the
  // length itself. The object must be complete and its values shorter than 65,536 bytes, since the
  // walk follows the lengths it reads.
  std::vector<std::pair<uint8_t, Bytes>> items;
  for (size_t i = 0; i + 2 <= object.size();) {
    size_t length = object[i + 1];
    // Counts the bytes of the length field, to find where the value starts. For 0x82 0x01 0x00 the
    // length is 256 and the field is 3 bytes, so the value starts four bytes after the tag's
    // position.
    size_t field = 1;
    if (length == 0x81) length = object[i + 2], field = 2;
    else if (length == 0x82) length = size_t{object[i + 2]} << 8 | object[i + 3], field = 3;
    items.emplace_back(object[i], Bytes(object.begin() + i + 1 + field, object.begin() + i + 1 + field + length));
    i += 1 + field + length;
  }
  return items;
}

// Puts an object's items into the fake's container of the service.
void Put(int32_t service, const Bytes& object) {
  for (auto& [tag, value] : Items(object)) Fake().Service(service).Raw(tag, value);
}

// Gives a test a cleared fake and a connected session. The fake is reached through Fake() and
// shared by the tests, so what one test stores must be cleared before the next.
class PivLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    Fake().Reset();
    ASSERT_EQ(session_.Connect(), DRXH_OK);
  }
  void TearDown() override { (void)session_.Disconnect(); }

  TLCardManagement session_{QStringLiteral("Sim Reader 0")};
  bool silent_ = false;
};

TEST_F(PivLoad, ChuidLoad_FieldsDescriptionsAndValidSignature) {
  const auto signer = tl::sim::MakeChuidSigner(tl::sim::SignerValidity::kValid);
  Put(20, tl::sim::PivChuidObject(tl::sim::PivChuid{}, signer.get()));
  TLPIVCardholderUniqueIdentifier chuid(session_);
  ASSERT_EQ(chuid.Load(silent_), 0);
  EXPECT_EQ(chuid.GetSignatureStatus(), 0);
  EXPECT_EQ(chuid.GetCode(1), QStringLiteral("0032"));
  EXPECT_EQ(chuid.GetCode(6), QStringLiteral("1112223333"));
  EXPECT_EQ(chuid.GetDefaultValue(9), QStringLiteral("Civil"));
  EXPECT_EQ(chuid.GetCode(10), QString(16, QLatin1Char('Z')));
  EXPECT_EQ(chuid.GetCode(11), QStringLiteral("20301231"));
  EXPECT_EQ(chuid.GetCode(12), QString());  // no tag 31
  EXPECT_EQ(chuid.GetCode(13), QStringLiteral("1900"));
  EXPECT_EQ(chuid.GetDefaultValue(13), QStringLiteral("STATE, Department of"));
  EXPECT_EQ(chuid.GetCode(14), QStringLiteral("123456789"));
  // The getters make no calls to the fake, so the last one logged is the load's own: a selection
  // with null.
  EXPECT_EQ(Fake().Calls().back(), "DRXHSelectContainerEx null 0 1");
}

struct ChuidCase {
  const char* name;
  tl::sim::SignerValidity validity;
  void (*script)(const tl::sim::PivSigner&);
  int result;
  int status;
};

// PivLoad is already a gtest test class, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second ::testing::Test base.
class ChuidLoad : public PivLoad, public ::testing::WithParamInterface<ChuidCase> {};

TEST_P(ChuidLoad, Load_ResultAndSignatureStatus) {
  const auto signer = tl::sim::MakeChuidSigner(GetParam().validity);
  GetParam().script(*signer);
  TLPIVCardholderUniqueIdentifier chuid(session_);
  EXPECT_EQ(chuid.Load(silent_), GetParam().result);
  EXPECT_EQ(chuid.GetSignatureStatus(), GetParam().status);
}

// The cases fall into two groups. A signature that is absent, cancelled, out of date or no longer
// matching changes the status, and the load still returns 0. A failed selection, an unreadable
// listed tag, a failed signature read or a CHUID that is too large ends the load with a code, and
// the status stays at 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChuidLoad,
    ::testing::Values(
        ChuidCase{"Expired", tl::sim::SignerValidity::kExpired,
                  [](const tl::sim::PivSigner& s) { Put(20, tl::sim::PivChuidObject({}, &s)); }, 0, 2},
        ChuidCase{"NotYetValid", tl::sim::SignerValidity::kNotYetValid,
                  [](const tl::sim::PivSigner& s) { Put(20, tl::sim::PivChuidObject({}, &s)); }, 0, 2},
        ChuidCase{"NoSignature", tl::sim::SignerValidity::kValid,
                  [](const tl::sim::PivSigner&) { Put(20, tl::sim::PivChuidObject({}, nullptr)); }, 0, 1},
        ChuidCase{"SignatureCancelled", tl::sim::SignerValidity::kValid,
                  [](const tl::sim::PivSigner&) {
                    Put(20, tl::sim::PivChuidObject({}, nullptr));
                    Fake().Service(20).Code(0x3E, DRXH_CANCELLED);
                  },
                  0, 1},
        // A protected tag stays out of the re-encoded CHUID: the signature
        // no longer verifies, the load succeeds.
        ChuidCase{"ProtectedTagLeftOut", tl::sim::SignerValidity::kValid,
                  [](const tl::sim::PivSigner& s) {
                    Put(20, tl::sim::PivChuidObject({}, &s));
                    Fake().Service(20).Guarded(0x33, "123456789");
                  },
                  0, 1},
        // A value the 16-bit append would cut: the buffer counts as full.
        ChuidCase{"ValueOver32768Bytes", tl::sim::SignerValidity::kValid,
                  [](const tl::sim::PivSigner& s) {
                    Put(20, tl::sim::PivChuidObject({}, &s));
                    // 65,541 cut to 16 bits is 5, a length that would seem to fit; the load must
                    // refuse the value by its full size.
                    Fake().Service(20).Raw(0x36, Bytes(65536 + 5, 0x41));
                  },
                  DRXH_UNKNOWN_ERROR, 1},
        ChuidCase{"ReencodedOver32768Bytes", tl::sim::SignerValidity::kValid,
                  [](const tl::sim::PivSigner& s) {
                    Put(20, tl::sim::PivChuidObject({}, &s));
                    // This value alone is under 32,768 bytes, but just 8 are left for its own tag
                    // and length and for the other items, of which the FASC-N alone takes 25.
                    Fake().Service(20).Raw(0x36, Bytes(32760, 0x41));
                  },
                  DRXH_UNKNOWN_ERROR, 1},
        // The signature's size query fails: not verified, the load succeeds.
        ChuidCase{"SignatureQueryFails", tl::sim::SignerValidity::kValid,
                  [](const tl::sim::PivSigner& s) {
                    Put(20, tl::sim::PivChuidObject({}, &s));
                    // Setting code makes the size query fail, while readCode in the next case lets
                    // the query succeed and fails the read after it.
                    Fake().Service(20).values[0x3E].code = DRXH_CARD_STATE_EMPTY;
                  },
                  0, 1},
        // The signature the size query found cannot be read: the load ends.
        ChuidCase{"SignatureReadFails", tl::sim::SignerValidity::kValid,
                  [](const tl::sim::PivSigner& s) {
                    Put(20, tl::sim::PivChuidObject({}, &s));
                    Fake().Service(20).values[0x3E].readCode = DRXH_CARD_STATE_EMPTY;
                  },
                  DRXH_CARD_STATE_EMPTY, 1},
        // A tag of the container's list that it then cannot find ends the
        // load; nothing is re-encoded in its place.
        ChuidCase{"ListedTagUnknown", tl::sim::SignerValidity::kValid,
                  [](const tl::sim::PivSigner& s) {
                    Put(20, tl::sim::PivChuidObject({}, &s));
                    Fake().Service(20).Code(0x36, DRXH_UNKNOWN_ID);
                  },
                  DRXH_UNKNOWN_ID, 1},
        // No CHUID on the card: every tag answers DRXH_UNKNOWN_ID.
        ChuidCase{"NoChuid", tl::sim::SignerValidity::kValid,
                  [](const tl::sim::PivSigner&) { (void)Fake().Service(20); }, DRXH_UNKNOWN_ID, 1},
        ChuidCase{"SelectionFails", tl::sim::SignerValidity::kValid,
                  [](const tl::sim::PivSigner&) { Fake().Service(20).selectCode = DRXH_INVALID_ID; },
                  DRXH_INVALID_ID, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PivLoad, ChuidLoad_ZeroGuidShowsEmptyAndProtectedFascn) {
  tl::sim::PivChuid spec;
  // A GUID of 16 zero bytes is shown as an empty code, not as 16 characters with code 0.
  spec.guid = Bytes(16, 0);
  Put(20, tl::sim::PivChuidObject(spec, nullptr));
  // This goes after Put, which stores a readable FASC-N; the tag then asks for a prompt, whose
  // cancelling must not end the load.
  Fake().Service(20).values[0x30].pin = true;
  Fake().card().silent = false;
  TLPIVCardholderUniqueIdentifier chuid(session_);
  ASSERT_EQ(chuid.Load(silent_), 0);
  EXPECT_EQ(chuid.GetCode(10), QString());
  EXPECT_TRUE(silent_);  // the cancelled prompt
  // With no FASC-N to split, the nine fields that come from it share the same placeholder.
  for (int index = 1; index <= 9; ++index) EXPECT_EQ(chuid.GetDefaultValue(index), QStringLiteral("<protected>"));
}

// The card's CHUID (signed by signer) and a facial image whose block is
// signed by blockSigner.
void PutCard(const tl::sim::PivSigner& signer, const tl::sim::PivSigner& blockSigner) {
  Put(20, tl::sim::PivChuidObject({}, &signer));
  Put(23, tl::sim::PivFacialImage(blockSigner));
  Put(21, tl::sim::PivFingerprints(blockSigner));
}

TEST_F(PivLoad, FacialImageLoad_ImageTypeAndStatus) {
  const auto signer = tl::sim::MakeChuidSigner(tl::sim::SignerValidity::kValid);
  PutCard(*signer, *signer);
  TLPIVCardholderFacialImage face(session_);
  int length = -1;
  ASSERT_TRUE(face.IsFacialImagePresent(silent_, length));
  ASSERT_EQ(face.Load(silent_), 0);
  EXPECT_EQ(face.GetSignatureStatus(), 0);
  EXPECT_EQ(face.GetImageDataType(), 1u);
  const Bytes value = Fake().Service(23).values[0xBC].bytes;
  // Bytes 2 to 5 hold the length of the biometric data, high byte first. The first is cast before
  // its shift because a byte shifted by 24 as an int could reach the sign bit.
  const uint32_t bdb = static_cast<uint32_t>(value[2]) << 24 | value[3] << 16 | value[4] << 8 | value[5];
  ASSERT_EQ(face.GetImage().GetLen(), bdb - 46);
  // These first bytes show that the image starts at the right place, which the length alone would
  // not.
  EXPECT_EQ(Bytes(face.GetImage().GetValue(), face.GetImage().GetValue() + 8),
            (Bytes{0x00, 0x00, 0x00, 0x0C, 'j', 'P', ' ', ' '}));

  TLPIVCardholderFingerPrints fingers(session_);
  ASSERT_EQ(fingers.Load(silent_), 0);
  EXPECT_TRUE(fingers.IsPresent());
  EXPECT_EQ(fingers.GetSignatureStatus(), 0);
  EXPECT_EQ(Bytes(fingers.GetData().GetValue(), fingers.GetData().GetValue() + 4), (Bytes{'F', 'M', 'R', 0}));
}

TEST_F(PivLoad, BiometricLoad_ForgedBlockWithItsOwnCertificateDoesNotVerify) {
  const auto signer = tl::sim::MakeChuidSigner(tl::sim::SignerValidity::kValid);
  const auto forger = tl::sim::MakeChuidSigner(tl::sim::SignerValidity::kValid);
  Put(20, tl::sim::PivChuidObject({}, signer.get()));
  // The forger's block carries the forger's certificate.
  const Bytes bdb = tl::sim::FacialRecord(Bytes(100, 0x11), 0, 1);
  // The header holds the length of the signature, and the signature covers the header, so neither
  // can be finished first. A trial signature over a header with length 0 gives the size; the
  // header is then rebuilt with it and the real signature is made.
  Bytes covered = tl::sim::CbeffHeader(static_cast<uint32_t>(bdb.size()), 0, 0x0501);
  const size_t sbLength = tl::sim::SignDetached(*forger, covered, true).size();
  covered = tl::sim::CbeffHeader(static_cast<uint32_t>(bdb.size()), static_cast<uint16_t>(sbLength), 0x0501);
  // The signature covers the header and the record in this order, and the value repeats them
  // before the signature block.
  covered.insert(covered.end(), bdb.begin(), bdb.end());
  Bytes value = covered;
  const Bytes sb = tl::sim::SignDetached(*forger, covered, true);
  // The trial size was written into the header, so a real signature of another size would make the
  // value malformed.
  ASSERT_EQ(sb.size(), sbLength);
  value.insert(value.end(), sb.begin(), sb.end());
  Fake().Service(23).Raw(0xBC, value);
  Fake().Service(21).Raw(0xBC, value);
  TLPIVCardholderFacialImage face(session_);
  ASSERT_EQ(face.Load(silent_), 0);
  EXPECT_EQ(face.GetSignatureStatus(), 1);
  EXPECT_EQ(face.GetImage().GetLen(), 100u);  // the record still parses
  TLPIVCardholderFingerPrints fingers(session_);
  ASSERT_EQ(fingers.Load(silent_), 0);
  EXPECT_EQ(fingers.GetSignatureStatus(), 1);
}

TEST_F(PivLoad, BiometricLoad_StatusesFollowTheChuidSigner) {
  struct Case {
    const char* name;
    tl::sim::SignerValidity validity;
    bool chuidSignature;
    int status;
  };
  for (const Case& c : {Case{"Expired", tl::sim::SignerValidity::kExpired, true, 2},
                        Case{"NotYetValid", tl::sim::SignerValidity::kNotYetValid, true, 2},
                        Case{"NoChuidSignature", tl::sim::SignerValidity::kValid, false, 1}}) {
    // Each round needs its own CHUID, so the fake is cleared and, after that, connected again.
    Fake().Reset();
    ASSERT_EQ(session_.Connect(), DRXH_OK);
    const auto signer = tl::sim::MakeChuidSigner(c.validity);
    // Without a signature the CHUID names no signer, so blocks that are correctly signed still get
    // status 1.
    Put(20, tl::sim::PivChuidObject({}, c.chuidSignature ? signer.get() : nullptr));
    Put(23, tl::sim::PivFacialImage(*signer));
    Put(21, tl::sim::PivFingerprints(*signer));
    TLPIVCardholderFacialImage face(session_);
    EXPECT_EQ(face.Load(silent_), 0) << c.name;
    EXPECT_EQ(face.GetSignatureStatus(), c.status) << c.name;
    TLPIVCardholderFingerPrints fingers(session_);
    EXPECT_EQ(fingers.Load(silent_), 0) << c.name;
    EXPECT_EQ(fingers.GetSignatureStatus(), c.status) << c.name;
    // Presence does not depend on the signature: the data count as there even with status 1 or 2.
    EXPECT_TRUE(fingers.IsPresent()) << c.name;
  }
}

TEST_F(PivLoad, BiometricLoad_ValueShorterThanItsHeaderDeclares) {
  // The header declares 200 bytes of data, but the whole value with its header is just 100 bytes
  // long.
  Bytes value = tl::sim::CbeffHeader(200, 0, 0x0501);
  value.resize(100, 0);
  Fake().Service(23).Raw(0xBC, value);
  Fake().Service(21).Raw(0xBC, value);
  TLPIVCardholderFacialImage face(session_);
  EXPECT_EQ(face.Load(silent_), kBiometricBadHeader);
  EXPECT_TRUE(face.GetImage().isEmpty());
  TLPIVCardholderFingerPrints fingers(session_);
  EXPECT_EQ(fingers.Load(silent_), kBiometricBadHeader);
  EXPECT_FALSE(fingers.IsPresent());
  EXPECT_TRUE(fingers.GetData().isEmpty());
}

TEST_F(PivLoad, FingerprintLoad_NotAuthenticatedSelectsAgain) {
  Fake().Service(21).Code(0xBC, DRXH_NOT_AUTHENTICATED);
  Fake().Service(23).Code(0xBC, DRXH_NOT_AUTHENTICATED);
  TLPIVCardholderFingerPrints fingers(session_);
  Fake().ClearCalls();
  // A refusal for lack of authentication is not an error of the load: it returns 0 with nothing
  // present and status 1.
  EXPECT_EQ(fingers.Load(silent_), 0);
  EXPECT_FALSE(fingers.IsPresent());
  EXPECT_EQ(fingers.GetSignatureStatus(), 1);
  // One selection comes before the first read and one after the card refuses it.
  EXPECT_EQ(Fake().Count("DRXHSelectContainerByService 21"), 2u);
  TLPIVCardholderFacialImage face(session_);
  EXPECT_EQ(face.Load(silent_), 0);
  EXPECT_TRUE(face.GetImage().isEmpty());
}

}  // namespace
