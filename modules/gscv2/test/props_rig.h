// A simulated GSC-IS v2 card with containers of any kind, each with its own
// applet, properties and access rules, for the tests of the card properties,
// card clearing and the PKI attributes.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "fake_ports.h"
#include "gscv2access.h"
#include "gscv2core.h"
#include "registry_fixture.h"
#include "tl/sim/gscv2_aca.h"
#include "tl/sim/gscv2_card.h"
#include "tl/test_support.h"

namespace tl::gsc::testing {

using sim::Bytes;

inline const Bytes kRigCuid = sim::FromHex("40907861012311223344");

// Rule ids of the minimal card's rule tables and the rights they demand.
inline uint8_t RuleOf(int32_t right) {
  // Several rights share a rule: 206 and 208 both give 0x02, and a right not named here falls to
  // 0x03.
  switch (right) {
    case 200: return 0x00;
    case 201: return 0x01;
    case 206:
    case 208:  // PIN or always
      return 0x02;
    default: return 0x03;  // external authentication: 202
  }
}

// Describes one container to simulate. PropsRig turns it into a card container, a properties
// object and table entries, so a test changes only the fields it cares about.
struct RigContainer {
  uint8_t type;             // 1 data, 2 SKI, 4 PKI
  uint16_t oid;
  uint16_t appId;
  std::string service;      // data-model label ("" none)
  uint8_t keyUnits = 0x10;  // PKI: key bytes / 8 (0x10: 1024 bits); SKI: key type
  uint8_t keyPresent = 0;
  uint8_t skiFlags = 0;
  // Rights by command number; commands left out are not listed.
  std::map<uint32_t, int32_t> rights{{kCommandSign, 206},       {kCommandGenerateKey, 206},
                                     {kCommandImportKey, 206},  {kCommandImportSymmetricKey, 206},
                                     {kCommandReadTags, 200},   {kCommandReadValues, 200},
                                     {kCommandUpdateTags, 206}, {kCommandUpdateValues, 206}};
  // Both sizes go into the properties low byte first.
  uint16_t tagSize = 0x100;
  uint16_t valueSize = 0x800;
};

// One command-list entry: INS, mask, the bytes the mask names, rule id.
inline Bytes CommandEntry(uint32_t command, uint8_t rule) {
  // Commands with the same INS are told apart by the byte after the mask: the two imports share D8
  // with 00 or 01, and the tag and value reads share 52 with 01 or 02. The default branch takes
  // kCommandUpdateValues and any number not listed.
  switch (command) {
    case kCommandSign: return {0x42, 0x00, rule};
    case kCommandGenerateKey: return {0x46, 0x00, rule};
    case kCommandImportKey: return {0xD8, 0x01, 0x00, rule};
    case kCommandGetCode: return {0x88, 0x00, rule};
    case kCommandImportSymmetricKey: return {0xD8, 0x01, 0x01, rule};
    case kCommandReadTags: return {0x52, 0x04, 0x01, rule};
    case kCommandReadValues: return {0x52, 0x04, 0x02, rule};
    case kCommandUpdateTags: return {0x58, 0x04, 0x01, rule};
    default: return {0x58, 0x04, 0x02, rule};
  }
}

// The length is a single byte, so a value may hold at most 255 bytes.
inline Bytes Tlv(uint8_t tag, const Bytes& value) {
  Bytes out{tag, static_cast<uint8_t>(value.size())};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// Ties a registry, fake ports, a simulated card and a ready context together. Member order
// matters: fake is constructed before the constructor body runs code that uses the ports, and root
// is destroyed last. Only one rig may live at a time, because FakePorts is reached through a
// static pointer.
struct PropsRig {
  tl::testing::TempRoot root;
  FakePorts fake;
  std::vector<RigContainer> boxes;
  sim::GscV2Card card;
  DRXCARDContext ctx{};

  explicit PropsRig(std::vector<RigContainer> containers, uint8_t dataModel = 0x01, bool registryModel = true)
      : boxes(std::move(containers)) {
    RegistryFixture reg;
    // Drops the fixture's own models, so the registry holds just the one built here, or none when
    // registryModel is false.
    reg.models.clear();
    if (registryModel) {
      RegistryFixture::Model m{"Model", dataModel, {}, true};
      for (const auto& b : boxes) {
        if (b.service.empty()) continue;
        // Four hex digits and the terminator fit: an oid of 0x0201 becomes "0201".
        char name[8];
        std::snprintf(name, sizeof name, "%04X", b.oid);
        m.services.emplace_back(name, b.service);
      }
      reg.models.push_back(m);
    }
    reg.Write(root);
#ifdef TL_CSP_LIBRARY_PATH
    (void)::mkdir(root.Path("lib").c_str(), 0755);
    (void)::symlink(tl::testing::BuiltFile(TL_CSP_LIBRARY_PATH), root.Path("lib/libtlcsp.so").c_str());
#endif
    // Reads what was just written, so it has to follow reg.Write. The destructor frees it again.
    LoadRegistryInfo();
    sim::GscV2Options options;
    options.dataModel = dataModel;
    options.containers.clear();
    // Keeps the order of boxes, so that index i means the same container in boxes and in
    // card.containers.
    for (const auto& b : boxes) options.containers.push_back({b.type, b.oid, b.appId});
    card = sim::MakeGscV2Card(options);
    SetTables();
    for (size_t i = 0; i < boxes.size(); ++i) card.containers[i]->SetProperties(Properties(boxes[i]));
    fake.SetCard(card.sim);
    // Looks up both cache handles through the fake ports, which are already installed.
    ctx = MakeContext(kRigCuid);
    InitializeProfileCommon(&ctx, 0, 0, "Maker", 5, "Model X", 7);
    // EXPECT and not ASSERT, because a constructor cannot contain the return statement that ASSERT
    // expands to. A failure is recorded and construction goes on.
    EXPECT_EQ(LoadCCCFromCache(&ctx, false), 0);
  }
  ~PropsRig() { FreeRegistryInfo(); }

  // Builds the properties answer for one container. With oid 0x0201 and the default sizes the
  // object starts 41 02 02 01 42 05 00 00 01 00 08: the oid is high byte first, the sizes 0x100
  // and 0x800 low byte first.
  static Bytes Properties(const RigContainer& b) {
    Bytes object = Tlv(0x41, {static_cast<uint8_t>(b.oid >> 8), static_cast<uint8_t>(b.oid)});
    const Bytes buffers = Tlv(0x42, {0x00, static_cast<uint8_t>(b.tagSize), static_cast<uint8_t>(b.tagSize >> 8),
                                     static_cast<uint8_t>(b.valueSize), static_cast<uint8_t>(b.valueSize >> 8)});
    object.insert(object.end(), buffers.begin(), buffers.end());
    uint8_t item = 0x50;
    // The type decides both the key item added to the object and the tag that wraps it: 43 inside
    // 51 for type 4, 44 inside 52 for type 2, and no key item inside 50 for the rest.
    if (b.type == 4) {
      const Bytes key = Tlv(0x43, {0x00, b.keyUnits, b.keyPresent});
      object.insert(object.end(), key.begin(), key.end());
      item = 0x51;
    } else if (b.type == 2) {
      const Bytes key = Tlv(0x44, {b.skiFlags, b.keyUnits, b.keyPresent});
      object.insert(object.end(), key.begin(), key.end());
      item = 0x52;
    }
    Bytes p = sim::FromHex("01050001000000");
    const Bytes o = Tlv(item, object);
    p.insert(p.end(), o.begin(), o.end());
    return p;
  }

  // Standard applet and object tables listing every container.
  void SetTables() {
    Bytes applets, objects;
    std::map<uint16_t, uint8_t> sids;
    std::map<uint16_t, Bytes> lists;
    for (const auto& b : boxes) {
      // Containers with the same appId share one applet entry. Ids count from 1 in order of first
      // appearance, and the id is computed before the map grows.
      if (sids.count(b.appId) == 0) {
        const uint8_t sid = static_cast<uint8_t>(sids.size() + 1);
        sids[b.appId] = sid;
        Bytes aid = sim::kGscRid;
        aid.push_back(static_cast<uint8_t>(b.appId >> 8));
        aid.push_back(static_cast<uint8_t>(b.appId));
        Bytes entry{sid};
        const Bytes a = Tlv(0x92, aid);
        entry.insert(entry.end(), a.begin(), a.end());
        const Bytes e = Tlv(0x93, entry);
        applets.insert(applets.end(), e.begin(), e.end());
      }
      // Each object entry starts with its oid, followed by the command entries in ascending
      // command number, the order of the rights map.
      Bytes commands{static_cast<uint8_t>(b.oid >> 8), static_cast<uint8_t>(b.oid)};
      for (const auto& [command, right] : b.rights) {
        const Bytes c = CommandEntry(command, RuleOf(right));
        commands.insert(commands.end(), c.begin(), c.end());
      }
      const Bytes o = Tlv(0x82, commands);
      lists[b.appId].insert(lists[b.appId].end(), o.begin(), o.end());
    }
    for (const auto& [appId, list] : lists) {
      // Collects all objects of one applet under one length byte. With the default rights an
      // object takes 34 bytes, so seven give 2 + 7 * 34 = 240 and fit, while eight would need 274.
      Bytes v{sids[appId], 0x00};
      v.insert(v.end(), list.begin(), list.end());
      const Bytes e = Tlv(0x80, v);
      objects.insert(objects.end(), e.begin(), e.end());
    }
    // A fixed entry with id 1F and object FFFF, in the same layout: INS 20 and 24 under rule 00,
    // INS 2C under rule 03. It is added whatever the containers are.
    const Bytes aca = sim::FromHex("80 0F 1F 00 82 0B FF FF 20 00 00 24 00 00 2C 00 03");
    objects.insert(objects.end(), aca.begin(), aca.end());
    sim::AcaOf(card).SetTable(sim::kAcrStandardApplets, applets);
    sim::AcaOf(card).SetTable(sim::kAcrStandardObjects, objects);
  }

  // Resolves the container through the code under test, not from the rig's own data, so a failed
  // lookup also fails the calling test.
  CARD_URL Url(size_t i) const {
    CARD_URL url{};
    const uint8_t oid[2] = {static_cast<uint8_t>(boxes[i].oid >> 8), static_cast<uint8_t>(boxes[i].oid)};
    EXPECT_EQ(GetCardURLFromOID(&ctx, oid, &url), 0);
    return url;
  }
  // The reference points into the simulated card, so changes made through it are what the card
  // serves next.
  sim::BufferPair& Pair(size_t i) { return *card.containers[i]->Object(boxes[i].oid); }
  // Commands with the given INS.
  std::vector<std::string> Sent(uint8_t ins) const {
    // Returns whole commands in hex, in log order; those too short to have an INS are skipped.
    std::vector<std::string> out;
    for (const auto& e : card.sim->Log()) {
      if (e.command.size() >= 2 && e.command[1] == ins) out.push_back(sim::Hex(e.command));
    }
    return out;
  }
};

// A self-signed test certificate (DER) over a fresh RSA key.
struct TestCert {
  Bytes der;
  Bytes modulus;  // most significant byte first
};

// The subject, key and extensions must all be in place before signing, since the signature covers
// them. The key is fresh on each call, so the DER and modulus differ between runs.
inline TestCert MakeCert(int bits, const std::string& cn, const std::string& org, bool san, bool logon,
                         const Bytes& serial = {0x01, 0x23, 0x45}) {
  TestCert out;
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  X509* x = X509_new();
  // The stored value is one less than the version, so 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  BIGNUM* sn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  BN_to_ASN1_INTEGER(sn, X509_get_serialNumber(x));
  BN_free(sn);
  // Valid from now for 3600 seconds, so the certificate is current while the test runs.
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  if (!cn.empty())
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
  if (!org.empty())
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1,
                               0);
  // Copies the name as it stands, so it has to follow the CN and O entries for issuer and subject
  // to match.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is both issuer and subject, as it signs itself.
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  if (san) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "email:ann@example.org");
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  if (logon) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, NID_ext_key_usage, "clientAuth,1.3.6.1.4.1.311.20.2.2");
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  X509_sign(x, key, EVP_sha256());
  // With a null pointer i2d_X509 allocates the buffer itself, and it must be released with
  // OPENSSL_free.
  unsigned char* p = nullptr;
  const int n = i2d_X509(x, &p);
  out.der.assign(p, p + n);
  OPENSSL_free(p);
  BIGNUM* m = nullptr;
  EVP_PKEY_get_bn_param(key, "n", &m);
  // Sized from the number itself, without a leading zero byte: a 1024-bit modulus gives 128 bytes.
  out.modulus.resize(static_cast<size_t>(BN_num_bytes(m)));
  BN_bn2bin(m, out.modulus.data());
  BN_free(m);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// The stored form of a value (flag byte 0, not compressed).
inline Bytes Stored(const Bytes& value) {
  // For example, the value AA BB is stored as 00 AA BB.
  Bytes out{0x00};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// A certificate as a PKI container stores it: item 71 (the flag) then 70.
inline void PutCertificate(sim::BufferPair& pair, const Bytes& der) {
  // The flag sits in an item of its own here, so the certificate is added bare and must not be
  // passed through Stored first.
  pair.Add(0x71, {0x00});
  pair.Add(0x70, der);
}

}  // namespace tl::gsc::testing
