/*
 * Checks PIV objects as containers against a simulated card: their properties, the ways to find
 * their card URLs, and reading and writing whole objects or single tags. ObjectsRig first loads
 * the capability container, through which URLs and services are resolved. Tests place an object in
 * the card by its tag and address it by its object ID, such as 0x5FC10A and 0100. Whether an
 * answer came from the cache is judged by the commands logged since the last ClearLog. Before a
 * write that the card must accept, a test selects the application and then authenticates as
 * administrator.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "piv_certs.h"
#include "piv_rig.h"

namespace tl::piv {
namespace {

using sim::Bytes;
using sim::FromHex;
using sim::Hex;
using testing::PivRig;

// A rig whose parsed capability container is loaded (all four keys).
struct ObjectsRig : PivRig {
  ObjectsRig() {
    EXPECT_EQ(LoadCCCFromCache(&ctx), 0);
    // Loading the container may send commands of its own; clearing the log keeps them out of the
    // counts.
    card.sim->ClearLog();
  }
  // A failed lookup is reported with the object ID and still returns a zeroed URL, so the test
  // carries on.
  CARD_URL Url(const std::string& oid) {
    CARD_URL url{};
    EXPECT_EQ(tl::gsc::GetCardURLFromOID(&ctx, FromHex(oid).data(), &url), 0) << oid;
    return url;
  }
  // Counts logged commands by instruction byte: 0xCB is GET DATA, 0xDB is PUT DATA.
  size_t CountIns(uint8_t ins) const {
    size_t n = 0;
    for (uint8_t i : Instructions()) n += i == ins;
    return n;
  }
};

TEST(GetProperties, ServiceTable) {
  ObjectsRig rig;
  int32_t read = 0, update = 0, keyUse = 0;
  uint32_t maxSize = 0, tag = 0;
  uint8_t keyRef = 0;
  ASSERT_EQ(GetProperties(&rig.ctx, rig.Url("0100"), &read, &update, &keyUse, &maxSize, &tag, &keyRef, nullptr), 0);
  EXPECT_EQ(std::vector<int64_t>({read, update, keyUse, maxSize, tag, keyRef}),
            std::vector<int64_t>({200, 202, 205, 1904, 0x5FC10A, 0x9C}));
  // Values that the table can't produce, to show that both outputs stay untouched for the facial
  // image, which has no key.
  keyUse = -7;
  keyRef = 0;
  ASSERT_EQ(GetProperties(&rig.ctx, rig.Url("6030"), &read, &update, &keyUse, &maxSize, &tag, &keyRef, nullptr), 0);
  EXPECT_EQ(std::vector<int64_t>({read, update, keyUse, maxSize, tag, keyRef}),
            std::vector<int64_t>({206, 202, -7, 12710, 0x5FC108, 0}));
  CARD_URL unknown = rig.Url("6030");
  // 6031 is not in the data model, so the lookup fails before the property table is reached.
  unknown.objectId[1] = 0x31;
  EXPECT_EQ(GetProperties(&rig.ctx, unknown, &read, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            DRXCARD_NOTSUPPORTED);
}

TEST(GetProperties, AlgorithmFromTheContainersCertificate) {
  ObjectsRig rig;
  auto key = testing::RsaKey(2048);
  const Bytes cert = testing::SelfSignedCertificate(key.get(), "Ann Tester");
  // The last argument is the compression flag, here 0. The 2048-bit key gives a modulus of 256
  // bytes.
  rig.card.piv->SetObject(0x5FC105, sim::PivCertificateObject(cert, 0));
  uint8_t algorithm = 0;
  ASSERT_EQ(GetProperties(&rig.ctx, rig.Url("0101"), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &algorithm),
            0);
  EXPECT_EQ(algorithm, kAlgRsa2048);
  // Compressed certificate (flag 1, gzip member).
  Bytes member(cert.size() + 100);
  // Goes in as the room, the certificate size plus 100 since packing may not shrink it, and comes
  // back as the real length.
  uint32_t length = static_cast<uint32_t>(member.size());
  ASSERT_EQ(compressgz(member.data(), &length, cert.data(), static_cast<uint32_t>(cert.size())), 0);
  // Without the cut, unused bytes of the buffer would be stored as part of the certificate.
  member.resize(length);
  rig.card.piv->SetObject(0x5FC10B, sim::PivCertificateObject(member, 1));
  ASSERT_EQ(GetProperties(&rig.ctx, rig.Url("0102"), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &algorithm),
            0);
  EXPECT_EQ(algorithm, kAlgRsa2048);
  // No certificate: RSA 1024 assumed.
  ASSERT_EQ(GetProperties(&rig.ctx, rig.Url("0500"), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &algorithm),
            0);
  EXPECT_EQ(algorithm, kAlgRsa1024);
}

TEST(CardUrls, FromKeyReferenceAndCredential) {
  ObjectsRig rig;
  CARD_URL url{};
  uint8_t tag = 0;
  // Attribute 102 stands for the certificate and is translated to tag 0x70.
  ASSERT_EQ(GetCardURLFromKeyIdentifier(&rig.ctx, 0x9D, 102, &url, &tag), 0);
  EXPECT_EQ(Hex(Bytes(url.objectId, url.objectId + 2)), "0102");
  EXPECT_EQ(tag, 0x70);
  // No service in the table has key reference 0x9B, so the walk reaches its end.
  EXPECT_EQ(GetCardURLFromKeyIdentifier(&rig.ctx, 0x9B, -1, &url, nullptr), DRXCARD_BADAID);
  ASSERT_EQ(GetCardURLFromCredential(&rig.ctx, 0x01000500, -1, &url, nullptr), 0);
  EXPECT_EQ(Hex(Bytes(url.objectId, url.objectId + 2)), "0500");
  // A value other than 0, to show that the refused family clears the tag.
  tag = 9;
  EXPECT_EQ(GetCardURLFromCredential(&rig.ctx, 0x020A3000, 200, &url, &tag), DRXCARD_UNKNOWNCREDID);
  EXPECT_EQ(tag, 0);
  // The family is accepted here, but the card has no object 0777.
  EXPECT_EQ(GetCardURLFromCredential(&rig.ctx, 0x01000777, -1, &url, nullptr), DRXCARD_BADAID);
}

TEST(ReadStaticBuffer, SecondReadIsAnsweredFromTheCache) {
  ObjectsRig rig;
  const Bytes chuid = FromHex("3019D4E739DA739CED39CE739D836858210842108421C84210C3EB3410");
  rig.card.piv->SetObject(0x5FC102, chuid);
  const CARD_URL url = rig.Url("3000");
  // ReadStaticBuffer does not select the application itself.
  ASSERT_EQ(tl::piv::SelectCardURL(&rig.ctx, url), 0);
  uint8_t out[128];
  uint32_t length = sizeof out;
  ASSERT_EQ(ReadStaticBuffer(&rig.ctx, &url, out, &length), 0);
  EXPECT_EQ(Bytes(out, out + length), chuid);
  EXPECT_EQ(rig.CountIns(0xCB), 1u);
  rig.card.sim->ClearLog();
  // Another process of the same card: a fresh context, the same daemon.
  DRXCARDContext other = rig.ctx;
  // The first read left the object's length here, so the full room is set again.
  length = sizeof out;
  ASSERT_EQ(ReadStaticBuffer(&other, &url, out, &length), 0);
  EXPECT_EQ(Bytes(out, out + length), chuid);
  EXPECT_EQ(rig.Commands(), 0u);
  // Partial reads of a cached object hand out the whole value.
  uint32_t fromCache = 0;
  length = sizeof out;
  ASSERT_EQ(ReadPartialStaticBuffer(&rig.ctx, &url, out, &length, &fromCache), 0);
  EXPECT_EQ(fromCache, 1u);
  EXPECT_EQ(length, chuid.size());
  EXPECT_EQ(rig.Commands(), 0u);
}

TEST(ReadStaticBuffer, PinObjectsLiveWithTheLoginData) {
  ObjectsRig rig;
  rig.card.piv->SetObject(0x5FC109, FromHex("0103414E4E"));
  rig.card.piv->SetObject(0x5FC102, FromHex("3001AA"));
  const CARD_URL printed = rig.Url("3001");
  const CARD_URL chuid = rig.Url("3000");
  ASSERT_EQ(tl::piv::SelectCardURL(&rig.ctx, printed), 0);
  uint8_t out[64];
  uint32_t length = sizeof out;
  // Also shows that a refusal is not remembered as an absent object: the same read succeeds once
  // the PIN is verified.
  EXPECT_EQ(ReadStaticBuffer(&rig.ctx, &printed, out, &length), DRXCARD_ACCESSDENIED);
  // A six-digit PIN, filled up with 0xFF to the eight bytes of the field.
  uint8_t field[8] = {'2', '7', '1', '8', '2', '8', 0xFF, 0xFF};
  ASSERT_EQ(PIVVerify(&rig.ctx, field, 8), 0);
  length = sizeof out;
  ASSERT_EQ(ReadStaticBuffer(&rig.ctx, &printed, out, &length), 0);
  length = sizeof out;
  ASSERT_EQ(ReadStaticBuffer(&rig.ctx, &chuid, out, &length), 0);
  // The login data goes (a logout that keeps none): the printed information
  // is read from the card again, the CHUID still comes from the cache.
  rig.ports.items.erase(rig.ctx.loginCacheHandle);
  rig.card.sim->ClearLog();
  length = sizeof out;
  ASSERT_EQ(ReadStaticBuffer(&rig.ctx, &chuid, out, &length), 0);
  EXPECT_EQ(rig.Commands(), 0u);
  length = sizeof out;
  ASSERT_EQ(ReadStaticBuffer(&rig.ctx, &printed, out, &length), 0);
  // The card still has the PIN verified, so the one new GET DATA succeeds without another
  // PIVVerify.
  EXPECT_EQ(rig.CountIns(0xCB), 1u);
}

TEST(ReadStaticValue, OneTagOfTheObject) {
  ObjectsRig rig;
  rig.card.piv->SetObject(0x5FC102, FromHex("3003010203 3402AABB FE00"));
  const CARD_URL url = rig.Url("3000");
  uint32_t length = 0;
  // A size query for one tag: the length comes back with no buffer given.
  ASSERT_EQ(ReadStaticValue(&rig.ctx, &url, 0x34, nullptr, &length), 0);
  EXPECT_EQ(length, 2u);
  uint8_t out[4];
  // One byte of room for a three-byte value; the length then reports the size needed.
  length = 1;
  EXPECT_EQ(ReadStaticValue(&rig.ctx, &url, 0x30, out, &length), DRXCARD_BUFFERTOOSMALL);
  EXPECT_EQ(length, 3u);
  length = sizeof out;
  EXPECT_EQ(ReadStaticValue(&rig.ctx, &url, 0x35, out, &length), DRXCARD_UNKNOWNCREDID);
  EXPECT_EQ(ReadStaticValue(&rig.ctx, nullptr, 0x35, out, &length), DRXCARD_BADPARAM);
}

TEST(UpdateStaticBuffer, SizeCheckAndCacheKeptCurrent) {
  ObjectsRig rig;
  const CARD_URL url = rig.Url("0100");
  // One byte more than the 1904 allowed for this container.
  const Bytes tooBig(1905, 0x01);
  EXPECT_EQ(UpdateStaticBuffer(&rig.ctx, &url, tooBig.data(), 1905, true), DRXCARD_NOMORESPACE);
  EXPECT_EQ(rig.Commands(), 0u);
  ASSERT_EQ(tl::piv::SelectCardURL(&rig.ctx, url), 0);
  // Needed for the write that follows, as the container's update right is external authentication
  // (202).
  ASSERT_EQ(rig.AuthenticateAdmin(), 0);
  const Bytes value = FromHex("7003010203 710100 FE00");
  ASSERT_EQ(UpdateStaticBuffer(&rig.ctx, &url, value.data(), static_cast<uint32_t>(value.size()), true), 0);
  EXPECT_EQ(rig.card.piv->Object(0x5FC10A), value);
  rig.card.sim->ClearLog();
  uint8_t out[32];
  uint32_t length = sizeof out;
  // Answered by the value that the update put into the cache, so no command is logged.
  ASSERT_EQ(ReadStaticBuffer(&rig.ctx, &url, out, &length), 0);
  EXPECT_EQ(Bytes(out, out + length), value);
  EXPECT_EQ(rig.Commands(), 0u);
  EXPECT_EQ(UpdateStaticBuffer(&rig.ctx, &url, nullptr, 2, false), DRXCARD_BADPARAM);
}

TEST(UpdateStaticValue, ReplaceAndRemoveOneTag) {
  ObjectsRig rig;
  rig.card.piv->SetObject(0x5FC10A, FromHex("7003010203 710100 FE00"));
  const CARD_URL url = rig.Url("0100");
  ASSERT_EQ(tl::piv::SelectCardURL(&rig.ctx, url), 0);
  ASSERT_EQ(rig.AuthenticateAdmin(), 0);
  rig.card.sim->ClearLog();
  // Removing a tag that is not there stops before the write, hence no PUT DATA below.
  EXPECT_EQ(UpdateStaticValue(&rig.ctx, &url, 0x72, nullptr, 0, 1), DRXCARD_UNKNOWNCREDID);
  EXPECT_EQ(rig.CountIns(0xDB), 0u);
  const uint8_t flag = 0x01;
  // Replaces the flag in place: 710100 becomes 710101 and the order of the tags stays the same.
  ASSERT_EQ(UpdateStaticValue(&rig.ctx, &url, 0x71, &flag, 1, 0), 0);
  EXPECT_EQ(Hex(*rig.card.piv->Object(0x5FC10A)), "7003010203710101FE00");
  // A tag with an empty value can be removed too, and the tags before it are kept byte for byte.
  ASSERT_EQ(UpdateStaticValue(&rig.ctx, &url, 0xFE, nullptr, 0, 1), 0);
  EXPECT_EQ(Hex(*rig.card.piv->Object(0x5FC10A)), "7003010203710101");
}

}  // namespace
}  // namespace tl::piv
