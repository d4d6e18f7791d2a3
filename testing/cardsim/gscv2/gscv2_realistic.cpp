// The realistic simulated GSC-IS v2 card.
#include "tl/sim/gscv2_realistic.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tl/sim/gscv2_aca.h"
#include "tl/sim/gscv2_keys.h"
#include "tl/sim/gscv2_pin.h"
#include "tl/sim/gscv2_rsa.h"
#include "tl/sim/gscv2_rules.h"

namespace tl::sim {
namespace {

using KeyPtr = std::shared_ptr<EVP_PKEY>;

// bits has to stay a size_t: EVP_PKEY_Q_keygen is variadic and reads the RSA size as that type.
// The returned pointer frees the key with its last owner.
KeyPtr NewKey(size_t bits) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits);
  if (key == nullptr) throw std::runtime_error("RSA key generation failed");
  return KeyPtr(key, EVP_PKEY_free);
}

void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Builds the extension from OpenSSL's text syntax without a configuration database. X509_add_ext
// stores a copy, so the local extension is freed here; -1 appends it after those already present.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Require(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "certificate extension");
  X509_EXTENSION_free(ext);
}

// The caller owns the returned name. Certify can free it right after use, because the certificate
// setters copy it.
X509_NAME* Name(const char* cn) {
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tolvane Test"), -1, -1,
                             0);
  return name;
}

// A certificate of key under the CA (self-signed when caCert is null).
Bytes Certify(EVP_PKEY* key, const char* cn, EVP_PKEY* caKey, X509* caCert, uint64_t serial,
              const std::vector<std::pair<int, const char*>>& extensions, X509** keep = nullptr) {
  X509* cert = X509_new();
  Require(cert != nullptr, "X509_new");
  // Version numbers are encoded from zero, so 2 means X.509 v3, the version that allows
  // extensions.
  X509_set_version(cert, 2);
  BIGNUM* bn = BN_new();
  BN_set_word(bn, serial);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Validity is relative to the moment of creation, from one hour back to 365 days ahead, so the
  // certificate bytes differ from one process to the next.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_NAME* subject = Name(cn);
  X509_set_subject_name(cert, subject);
  // A self-signed certificate names itself as issuer, and the extension context below falls back
  // to the certificate itself in the same way.
  X509_set_issuer_name(cert, caCert != nullptr ? X509_get_subject_name(caCert) : subject);
  X509_NAME_free(subject);
  X509_set_pubkey(cert, key);
  for (const auto& [nid, value] : extensions) AddExtension(cert, caCert != nullptr ? caCert : cert, nid, value);
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above. A change after this point would make verification fail.
  Require(X509_sign(cert, caKey, EVP_sha256()) > 0, "X509_sign");
  // A null pointer makes i2d_X509 allocate the buffer itself, hence the copy and the OPENSSL_free.
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  Require(n > 0, "i2d_X509");
  Bytes out(der, der + n);
  OPENSSL_free(der);
  // With keep set, ownership of the certificate passes to the caller, which must free it.
  // SharedMaterial uses this to hold the CA certificate while it issues the other two.
  if (keep != nullptr) {
    *keep = cert;
  } else {
    X509_free(cert);
  }
  return out;
}

// Keys and certificates, made once per process.
struct Material {
  KeyPtr ca, id, sign;
  Bytes caCert, idCert, signCert;
};

// The first call generates the three keys and certificates and later calls return the same ones,
// so cards in one process share key material. If the setup throws, call_once leaves the flag unset
// and the next call tries again.
const Material& SharedMaterial() {
  static Material m;
  static std::once_flag once;
  std::call_once(once, [] {
    m.ca = NewKey(2048);
    m.id = NewKey(2048);
    // This size has to agree with the 128 key bytes declared for the signing container in
    // MakeRealisticGscCard, as the 2048 bits of the other key do with 256.
    m.sign = NewKey(1024);
    X509* ca = nullptr;
    m.caCert = Certify(m.ca.get(), "Tolvane Test CA", m.ca.get(), nullptr, 1,
                       {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}},
                       &ca);
    // The serial has its top bit set, so its DER integer needs a leading zero byte: 02 05 00 80 00
    // 00 01.
    m.idCert = Certify(m.id.get(), "Ann Tester", m.ca.get(), ca, 0x80000001ULL,
                       {{NID_key_usage, "critical,digitalSignature"},
                        {NID_ext_key_usage, "clientAuth,1.3.6.1.4.1.311.20.2.2"},
                        {NID_subject_alt_name, "email:ann.tester@tolvane.test"}});
    m.signCert = Certify(m.sign.get(), "Ann Tester", m.ca.get(), ca, 0x1002,
                         {{NID_key_usage, "critical,digitalSignature,nonRepudiation"}});
    X509_free(ca);
  });
  return m;
}

// The commands of one container's object in the standard object table.
struct ObjectRules {
  uint16_t oid;
  const char* commands;
};
// Rules: 00 always, 01 never, 02 PIN, 03 external authentication.
constexpr const char* kPkiCommands = "42 00 02 46 00 02 D8 00 02 52 04 01 00 52 04 02 00 58 04 01 02 58 04 02 02";
// Each rule string is a run of entries that start with an instruction byte and end with a rule
// byte: 42 00 02 puts 42 under the PIN, and 52 04 02 00 leaves reading values open. The order
// matters, since SetAcaTables numbers the objects by position.
constexpr ObjectRules kObjects[] = {
    {kRealPkiIdOid, kPkiCommands},
    {kRealPkiSignOid, kPkiCommands},
    {kRealSkiOid, "88 00 02 D8 01 01 02 52 04 01 00 52 04 02 00 58 04 01 02 58 04 02 02"},
    {kRealGcUserOid, "52 04 01 00 52 04 02 02 58 04 01 02 58 04 02 02"},
    {kRealGcObjectOid, "52 04 01 00 52 04 02 00 58 04 01 02 58 04 02 02"},
    {kRealGcObjectPinOid, "52 04 01 00 52 04 02 02 58 04 01 02 58 04 02 02"},
    {kRealPersonOid, "52 04 01 00 52 04 02 00 58 04 01 01 58 04 02 01"},
    {kRealBenefitsOid, "52 04 01 00 52 04 02 00 58 04 01 01 58 04 02 01"},
};

Bytes OidBytes(uint16_t oid) { return {static_cast<uint8_t>(oid >> 8), static_cast<uint8_t>(oid)}; }

// Writes two tables from the rules: one ties a number, counted from 1, to an applet identifier,
// and the other ties the same number to an object's commands. Both must use the same sid for an
// object or its rules would be looked up under another applet.
template <size_t N>
void SetAcaTables(AcaApplet& aca, const ObjectRules (&rules)[N]) {
  Bytes applets, objects;
  uint8_t sid = 1;
  for (const ObjectRules& o : rules) {
    Bytes aid = kGscRid;
    const Bytes oid = OidBytes(o.oid);
    aid.insert(aid.end(), oid.begin(), oid.end());
    // Length 0A is the sid byte, the two bytes 92 07 and the seven identifier bytes, which are
    // kGscRid followed by the object's two.
    applets.insert(applets.end(), {0x93, 0x0A, sid, 0x92, 0x07});
    applets.insert(applets.end(), aid.begin(), aid.end());
    const Bytes commands = FromHex(o.commands);
    // m counts the object identifier and the commands; the outer length adds four for sid, 00, 82
    // and m itself. The PKI rules have 25 command bytes, so m is 27 (1B) and the outer length 31
    // (1F). Both lengths are single bytes, which limits the commands to 249 bytes.
    const uint8_t m = static_cast<uint8_t>(2 + commands.size());
    objects.insert(objects.end(), {0x80, static_cast<uint8_t>(4 + m), sid, 0x00, 0x82, m});
    objects.insert(objects.end(), oid.begin(), oid.end());
    objects.insert(objects.end(), commands.begin(), commands.end());
    ++sid;
  }
  // The applet's own entry sits under 1F, outside the numbers given out by the loop. It leaves 20
  // and 24 open and puts 2C under external authentication.
  const Bytes acaEntry = FromHex("80 0F 1F 00 82 0B FF FF 20 00 00 24 00 00 2C 00 03");
  objects.insert(objects.end(), acaEntry.begin(), acaEntry.end());
  aca.SetTable(kAcrStandardApplets, applets);
  aca.SetTable(kAcrStandardObjects, objects);
}

// The CAC form: GC-Benefits values read with the PIN.
constexpr ObjectRules kCacObjects[] = {
    {kRealPkiIdOid, kPkiCommands},
    {kRealPkiSignOid, kPkiCommands},
    {kRealSkiOid, "88 00 02 D8 01 01 02 52 04 01 00 52 04 02 00 58 04 01 02 58 04 02 02"},
    {kRealGcUserOid, "52 04 01 00 52 04 02 02 58 04 01 02 58 04 02 02"},
    {kRealGcObjectOid, "52 04 01 00 52 04 02 00 58 04 01 02 58 04 02 02"},
    {kRealGcObjectPinOid, "52 04 01 00 52 04 02 02 58 04 01 02 58 04 02 02"},
    {kRealPersonOid, "52 04 01 00 52 04 02 00 58 04 01 01 58 04 02 01"},
    {kRealBenefitsOid, "52 04 01 00 52 04 02 02 58 04 01 01 58 04 02 01"},
};

// Unlike StoredText, this adds no leading zero byte.
Bytes PlainText(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes SkiItem(uint16_t oid) {
  // Flags bit 0, two-key Triple-DES, key present, counter 00 00 01 02.
  Bytes info = {0x01, 0x02, 0x01, 0x00, 0x00, 0x01, 0x02};
  // The three fields take 4, 7 and 9 bytes, so the item's length comes out as 20 (14 hex). The
  // fixed lengths 05 and 07 must follow any change to the buffer sizes or to info.
  Bytes value = {0x41, 0x02};
  const Bytes o = OidBytes(oid);
  value.insert(value.end(), o.begin(), o.end());
  value.insert(value.end(), {0x42, 0x05, 0x00, 0x00, 0x01, 0x00, 0x01, 0x44, 0x07});
  value.insert(value.end(), info.begin(), info.end());
  Bytes item = {0x52, static_cast<uint8_t>(value.size())};
  item.insert(item.end(), value.begin(), value.end());
  return item;
}

}  // namespace

// Puts one zero byte before the text, so "none" is stored as 00 6E 6F 6E 65.
Bytes StoredText(const std::string& text) {
  Bytes out(text.size() + 1, 0x00);
  std::copy(text.begin(), text.end(), out.begin() + 1);
  return out;
}

// Lists seven services for eight containers: the symmetric key container 0200 has no entry, and
// 0300 and 0301 share one name.
std::vector<std::pair<std::string, std::string>> RealisticGscServices() {
  return {{"0100", "PKI-ID"},    {"0101", "PKI-Sign"},  {"0201", "GC-User"},   {"0300", "GC-Object"},
          {"0301", "GC-Object"}, {"0400", "GC-Person"}, {"0401", "GC-Benefits"}};
}

// Builds the bare card first, then fills its containers, and sets up the access tables and the PIN
// before the rules are enforced. Keys and certificates come from SharedMaterial, while the
// containers and their buffers belong to this card.
RealisticGscCard MakeRealisticGscCard(const CardOptions& cardOptions, uint8_t dataModel) {
  const Material& m = SharedMaterial();
  GscV2Options options;
  options.card = cardOptions;
  options.dataModel = dataModel;
  // The order here fixes the indexes c[0] to c[7] used below, and kRealOids is read with the same
  // indexes. Moving an entry means changing those as well.
  options.containers = {{0x04, kRealPkiIdOid, kRealPkiIdOid},   {0x04, kRealPkiSignOid, kRealPkiSignOid},
                        {0x02, kRealSkiOid, kRealSkiOid},       {0x01, kRealGcUserOid, kRealGcUserOid},
                        {0x01, kRealGcObjectOid, kRealGcObjectOid}, {0x01, kRealGcObjectPinOid, kRealGcObjectPinOid},
                        {0x01, kRealPersonOid, kRealPersonOid}, {0x01, kRealBenefitsOid, kRealBenefitsOid}};
  RealisticGscCard real;
  real.card = MakeGscV2Card(options);
  real.idKey = m.id;
  real.signKey = m.sign;
  real.caKey = m.ca;
  real.idCertificate = m.idCert;
  real.signCertificate = m.signCert;
  real.caCertificate = m.caCert;
  real.skiKey = FromHex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");

  auto& c = real.card.containers;
  // PKI: keys, properties, certificates.
  AddRsaKey(*c[0], kRealPkiIdOid, m.id.get());
  c[0]->SetProperties(PkiObjectProperties(kRealPkiIdOid, 256, true));
  // One certificate is stored compressed and the other as plain DER, so a reader of this card
  // meets both forms.
  AddCertificate(*c[0]->Object(kRealPkiIdOid), m.idCert, true);
  AddRsaKey(*c[1], kRealPkiSignOid, m.sign.get());
  c[1]->SetProperties(PkiObjectProperties(kRealPkiSignOid, 128, true));
  AddCertificate(*c[1]->Object(kRealPkiSignOid), m.signCert, false);
  for (int i = 0; i < 2; ++i) (void)AddKeyCommands(*c[static_cast<size_t>(i)]);

  // SKI: the key, its presence tag and the counter form of GET PROPERTIES.
  const Bytes skiItem = SkiItem(kRealSkiOid);
  c[2]->SetProperties(ContainerProperties({skiItem}));
  auto skiKeys = AddKeyCommands(*c[2]);
  skiKeys->objects[kRealSkiOid].symmetricKey = real.skiKey;
  // The empty value makes the tag visible as a sign of presence without exposing the key.
  c[2]->Object(kRealSkiOid)->Add(0x92, {});
  // Claims just the 80 56 command with P1 02 and returns nullopt for the rest, which leaves the
  // other forms to other handlers. The item is captured by value because the handler outlives this
  // function, and it is the same one given to SetProperties, so both forms report the same
  // counter.
  c[2]->AddHandler([skiItem](ContainerApplet&, const Apdu& apdu, Session&) -> std::optional<Answer> {
    if (apdu.cla != 0x80 || apdu.ins != 0x56 || apdu.p1 != 0x02) return std::nullopt;
    if (apdu.data != Bytes{0x52}) return Answer::Sw(kSwIncorrectP1P2);
    return Answer::Ok(skiItem);
  });

  // Data containers.
  for (size_t i = 3; i < c.size(); ++i) c[i]->SetProperties(ContainerProperties({DataObjectItem(kRealOids[i])}));
  BufferPair& user = *c[3]->Object(kRealGcUserOid);
  user.Add(0x85, StoredText("CAC-like card holder data"));
  user.Add(0x87, StoredText("user data 51"));
  user.Add(0x8B, {0x00, 0x01});  // key-generation mode
  BufferPair& object = *c[4]->Object(kRealGcObjectOid);
  object.Add(kRealSsoTags[0], StoredText("ann.tester"));
  object.Add(kRealSsoTags[1], StoredText("ann@tolvane.test"));
  object.Add(kRealSharedTag, StoredText("note in the open container"));
  object.Add(kRealObjectTag, StoredText("object 10/1"));
  BufferPair& pinObject = *c[5]->Object(kRealGcObjectPinOid);
  // The tag is the same as in the open container but the text differs, so a read from the wrong
  // container shows up.
  pinObject.Add(kRealSharedTag, StoredText("note in the PIN container"));
  c[6]->Object(kRealPersonOid)->Add(0x01, StoredText("Ann Tester"));
  c[7]->Object(kRealBenefitsOid)->Add(0x01, StoredText("none"));

  SetAcaTables(AcaOf(real.card), kObjects);
  (void)AddGscPin(real.card);
  EnforceAccessRules(real.card);
  return real;
}

// Starts from the realistic card and replaces what differs: the person and benefits items, and the
// access tables, where reading benefits values (52 04 02) moves from rule 00 to rule 02.
RealisticGscCard MakeCacDemographicCard(const CardOptions& options) {
  RealisticGscCard real = MakeRealisticGscCard(options, kCacDataModel);
  auto& c = real.card.containers;
  BufferPair& person = *c[6]->Object(kRealPersonOid);
  // Assigning an empty pair clears the buffers in place, so the container keeps its object.
  // Without this the items added by the base card would remain beside the new ones.
  person = BufferPair{};
  for (const auto& [tag, text] : kCacPersonItems) person.Add(tag, PlainText(text));
  BufferPair& benefits = *c[7]->Object(kRealBenefitsOid);
  benefits = BufferPair{};
  for (const auto& [tag, text] : kCacBenefitsItems) benefits.Add(tag, PlainText(text));
  SetAcaTables(AcaOf(real.card), kCacObjects);
  return real;
}

}  // namespace tl::sim
