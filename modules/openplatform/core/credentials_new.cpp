// Allocating a credential: the applet that will hold it, its rights, a free
// counter and its access-right record in the static applets.
#include <cstring>

#include "gscv2credentials.h"
#include "gscv2pin.h"
#include "gscv2props.h"
#include "opmodule.h"

namespace tl::op {
namespace {

// Marks a right the caller leaves open. The static path swaps it for a default before the record
// is written, and the caller sees the value chosen in its own array.
constexpr int32_t kAnyRight = -1;
// Fixed array lengths of the three families. The service and right arrays travel without a length,
// so the caller must supply at least this many entries in both.
constexpr uint32_t kStaticServices = 4, kSkiServices = 5, kPkiServices = 6;
// The version from which a PKI applet keeps its own credential counter
// (01 00 00 09 and later, read as a little-endian number).
constexpr int32_t kOwnCounterAbove = 0x08000001;

// An AID with its length. The buffer is fixed at kMaxAid bytes, so a length taken from the context
// has to be checked against it before copying.
struct Applet {
  uint8_t aid[kMaxAid] = {};
  uint32_t length = 0;
};

// Position of a service in the array, or -1.
int IndexOf(const int32_t* services, uint32_t count, int32_t service) {
  for (uint32_t i = 0; i < count; ++i) {
    if (services[i] == service) return static_cast<int>(i);
  }
  return -1;
}

// Every service of the array is one of the family's and each appears once.
bool ServicesOfFamily(const int32_t* services, uint32_t count, std::initializer_list<int32_t> family) {
  // When count equals the size of the family, success also means that no service is missing: {304,
  // 303, 302, 301} passes for the static family, while {301, 301, 303, 304} fails at the second
  // entry.
  for (uint32_t i = 0; i < count; ++i) {
    bool known = false;
    for (int32_t s : family) known = known || services[i] == s;
    if (!known) return false;
    for (uint32_t j = 0; j < i; ++j) {
      if (services[j] == services[i]) return false;
    }
  }
  return true;
}

// The public static applet: update as the applet says, tags readable by
// anyone, values readable by anyone.
int32_t PublicStaticApplet(DRXCARDContext* ctx, Applet* out) {
  // The length goes in as the room in the buffer and comes back as the length of the AID found, so
  // it has to be set again before each lookup.
  out->length = sizeof out->aid;
  return GetStaticAppletAid(ctx, 208, -1, 200, out->aid, &out->length);
}

// The key applet of a new SKI or PKI credential: the current container when
// there is one, else the first applet of the family marked for new
// credentials that fits the services and rights.
int32_t ChooseKeyApplet(DRXCARDContext* ctx, int32_t family, int32_t type, const int32_t* services, int32_t* rights,
                        uint32_t count, Applet* out) {
  // A current container settles the choice. If it does not fit the services and rights, its error
  // goes straight back and no other applet is tried.
  if (ctx->currentContainerLength != 0) {
    if (ctx->currentContainerLength > kMaxAid) return DRXCARD_BADAID;
    std::memcpy(out->aid, ctx->currentContainer, ctx->currentContainerLength);
    out->length = ctx->currentContainerLength;
    return GetAppletAidByARConf(ctx, out->aid, out->length, family, type, services, rights, count);
  }
  // Both cursors hold the position of the walk between calls, so they start at zero once and stay
  // outside the loop.
  uint32_t listCursor = 0, profileCursor = 0;
  for (;;) {
    AppletListEntry e{};
    const int32_t rc = GetNextAppletAid(ctx, &listCursor, &profileCursor, family, &e, false);
    // The walk reports its end as DRXCARD_BADAID. For the caller that means no applet could take
    // the credential, hence the other code; the remaining errors end the search unchanged.
    if (rc == DRXCARD_BADAID) return DRXCARD_NOMOREID;
    if (rc != 0) return rc;
    if (e.initCred != 1) continue;
    // A nonzero answer rules out this applet and the walk goes on. The rights are passed writable,
    // so the caller must read them after the choice, not before.
    if (GetAppletAidByARConf(ctx, e.aid, e.aidLength, family, type, services, rights, count) == 0) {
      std::memcpy(out->aid, e.aid, e.aidLength);
      out->length = e.aidLength;
      return 0;
    }
  }
}

// Writes the record of a key credential: three rights and the key applet's
// AID, into the public static applet.
int32_t WriteKeyRecord(DRXCARDContext* ctx, const Applet& directory, uint32_t credId, const int32_t rights[3],
                       const Applet& keyApplet) {
  // Layout: one byte for each of three rights, then the AID without a length of its own. A 7-byte
  // AID makes a record of 10 bytes, and a reader gets the AID length by subtracting 3.
  uint8_t record[3 + kMaxAid];
  for (int i = 0; i < 3; ++i) record[i] = static_cast<uint8_t>(rights[i]);
  std::memcpy(record + 3, keyApplet.aid, keyApplet.length);
  uint8_t tag[kCredentialTagSize];
  MakeCredentialTag(credId, kAttrAccessRecord, tag);
  return UpdateStaticValue(ctx, directory.aid, directory.length, tag, sizeof tag, record, keyApplet.length + 3, 0,
                           false);
}

}  // namespace

// Settles the rights first, from the container or from defaults, then takes a free counter in the
// same applet, builds the id from it and stores the rights under that id. The rights array is
// changed in place, and credId may already be filled when the final write fails, so the return
// code decides whether the credential exists.
int32_t ComputeSTATICCredentialId(DRXCARDContext* ctx, int32_t type, const int32_t* services, int32_t* rights,
                                  uint32_t* credId) {
  if (ctx == nullptr || services == nullptr || rights == nullptr || credId == nullptr) return DRXCARD_BADPARAM;
  if (IsCacCard(ctx)) return DRXCARD_ACCESSDENIED;
  // Has to come before the index table: four distinct services out of four possible ones guarantee
  // that no lookup below returns -1.
  if (!ServicesOfFamily(services, kStaticServices, {301, 302, 303, 304})) return DRXCARD_BADPARAM;
  // Maps the fixed service order 301 to 304 to the caller's positions. For {304, 303, 302, 301} it
  // holds {3, 2, 1, 0}, so rights[at[0]] is the right of service 301.
  int at[kStaticServices];
  for (uint32_t i = 0; i < kStaticServices; ++i) at[i] = IndexOf(services, kStaticServices, 301 + int32_t(i));

  Applet target;
  if (ctx->currentContainerLength != 0) {
    if (ctx->currentContainerLength > kMaxAid) return DRXCARD_BADAID;
    std::memcpy(target.aid, ctx->currentContainer, ctx->currentContainerLength);
    target.length = ctx->currentContainerLength;
    AppletProperties props;
    if (int32_t rc = GetProperties(ctx, target.aid, target.length, kFamilyNumberStatic, &props, true); rc != 0)
      return rc;
    // The current container can be an applet of another family, which cannot hold a static record.
    if (props.type != kTypeStatic) return DRXCARD_BADAID;
    // The container's own rules decide, whatever the caller asked.
    rights[at[0]] = rights[at[2]] = AppletToDRXCARD_AR(props.a3);
    // Services 301 and 303 share the right translated from a3, 302 and 304 the one from a1.
    rights[at[1]] = rights[at[3]] = AppletToDRXCARD_AR(props.a1);
  } else {
    // Indexed by service, not by the caller's order: 301 and 303 default to 200, 302 and 304 to
    // 208.
    constexpr int32_t kDefaults[kStaticServices] = {200, 208, 200, 208};
    for (uint32_t i = 0; i < kStaticServices; ++i) {
      int32_t& r = rights[at[i]];
      if (r == kAnyRight) r = kDefaults[i];
      // Checked after the default is filled in, so an open right passes. A value such as 209 is
      // refused before the card is searched for an applet.
      if (r != 200 && r != 201 && r != 206 && r != 208) return DRXCARD_UNKNOWNAR;
    }
    const int32_t rc = PublicStaticApplet(ctx, &target);
    if (rc == DRXCARD_UNKNOWNATT) return DRXCARD_NOMOREID;
    if (rc != 0) return rc;
  }
  uint32_t counter = 0;
  if (int32_t rc = GetStaticCredentialFreeCounter(ctx, target.aid, target.length, type, &counter); rc != 0) return rc;
  // The counter fills the lowest byte of the id, hence the cast. Family 2, type 26 and counter 0
  // give 0x021AFF00.
  if (int32_t rc = gsc::ComputeCredentialId(2, type, 0xFF, static_cast<uint8_t>(counter), credId); rc != 0) return rc;
  uint8_t record[kStaticServices];
  // The record keeps the order 301 to 304 whatever order the caller used. The defaults become C8
  // D0 C8 D0.
  for (uint32_t i = 0; i < kStaticServices; ++i) record[i] = static_cast<uint8_t>(rights[at[i]]);
  uint8_t tag[kCredentialTagSize];
  MakeCredentialTag(*credId, kAttrAccessRecord, tag);
  return UpdateStaticValue(ctx, target.aid, target.length, tag, sizeof tag, record, sizeof record, 0, false);
}

int32_t ComputeSKICredentialId(DRXCARDContext* ctx, int32_t type, const int32_t* services, int32_t* rights,
                               uint32_t* credId) {
  if (ctx == nullptr || services == nullptr || rights == nullptr || credId == nullptr) return DRXCARD_BADPARAM;
  Applet key;
  // Runs first because it can settle the rights that go into the record further down. With an
  // unknown service its error therefore comes before the check below.
  if (int32_t rc = ChooseKeyApplet(ctx, 0, type, services, rights, kSkiServices, &key); rc != 0) return rc;
  if (!ServicesOfFamily(services, kSkiServices, {100, 101, 102, 103, 104})) return DRXCARD_UNKNOWNAR;
  const int at103 = IndexOf(services, kSkiServices, 103), at104 = IndexOf(services, kSkiServices, 104);
  if (at103 < 0 || at104 < 0) return DRXCARD_UNKNOWNAR;
  Applet directory;
  if (int32_t rc = PublicStaticApplet(ctx, &directory); rc != 0) return rc;
  uint32_t counter = 0;
  if (int32_t rc = GetSKICredentialFreeCounter(ctx, directory.aid, directory.length, type, &counter); rc != 0)
    return rc;
  if (int32_t rc = gsc::ComputeCredentialId(0, type, 0, static_cast<uint8_t>(counter), credId); rc != 0) return rc;
  // Two rights are recorded for this family. The zero fills the third place, so the AID starts at
  // offset 3 as it does for PKI.
  const int32_t recordRights[3] = {rights[at103], rights[at104], 0};
  return WriteKeyRecord(ctx, directory, *credId, recordRights, key);
}

int32_t ComputePKICredentialId(DRXCARDContext* ctx, int32_t type, const int32_t* services, int32_t* rights,
                               uint32_t* credId) {
  if (ctx == nullptr || services == nullptr || rights == nullptr || credId == nullptr) return DRXCARD_BADPARAM;
  if (IsCacCard(ctx)) return DRXCARD_NOMOREID;
  Applet key;
  if (int32_t rc = ChooseKeyApplet(ctx, 1, type, services, rights, kPkiServices, &key); rc != 0) return rc;
  if (!ServicesOfFamily(services, kPkiServices, {201, 202, 203, 204, 205, 209})) return DRXCARD_UNKNOWNAR;
  const int at204 = IndexOf(services, kPkiServices, 204), at205 = IndexOf(services, kPkiServices, 205),
            at209 = IndexOf(services, kPkiServices, 209);
  if (at204 < 0 || at205 < 0 || at209 < 0) return DRXCARD_UNKNOWNAR;
  AppletProperties props;
  // The properties of the chosen applet supply both a4 for the PIN decision and the version for
  // the counter source.
  if (int32_t rc = GetProperties(ctx, key.aid, key.length, kFamilyNumberPki, &props, false); rc != 0) return rc;
  // Needs the rights as the applet choice left them. Asking here, before a counter is taken or a
  // record written, lets an unverified PIN end the call with the card unchanged.
  if (gsc::PKIIsPinRequired(services, rights, props.a4) != 0) {
    if (int32_t rc = PinVerifiedCheck(ctx, 1, nullptr); rc != 0) return rc;
  }
  Applet directory;
  if (int32_t rc = PublicStaticApplet(ctx, &directory); rc != 0) return rc;
  uint32_t counter = 0;
  // The last version byte weighs most: 01 00 00 09 reads as 0x09000001 and is above the limit, 01
  // 00 00 08 equals it and still uses the directory.
  if (static_cast<int32_t>(props.version) > kOwnCounterAbove) {
    if (int32_t rc = ReadPkiCounter(ctx, key.aid, key.length, &counter); rc != 0) return rc;
  } else if (int32_t rc = GetPKICredentialFreeCounter(ctx, directory.aid, directory.length, type, &counter);
             rc != 0) {
    return rc;
  }
  if (int32_t rc = gsc::ComputeCredentialId(1, type, 0, static_cast<uint8_t>(counter), credId); rc != 0) return rc;
  const int32_t recordRights[3] = {rights[at204], rights[at205], rights[at209]};
  return WriteKeyRecord(ctx, directory, *credId, recordRights, key);
}

// Works in two steps: with the three other pointers null it reports how many entries the arrays
// need, and with all of them set it allocates. The count is output alone; its value on entry is
// not compared with the arrays.
int32_t DRXCARDInitCredential(PDRXCARDContext ctx, int32_t family, int32_t type, int32_t* services, int32_t* rights,
                              uint32_t* count, uint32_t* credentialId) {
  if (ctx == nullptr || count == nullptr || family == -1 || type == -1) return DRXCARD_BADPARAM;
  if (int32_t rc = gsc::CheckParameter(family, type, nullptr); rc != 0) return rc;
  switch (family) {
    case 1: *count = kPkiServices; break;
    case 0: *count = kSkiServices; break;
    case 2: *count = kStaticServices; break;
    default: return DRXCARD_BADPARAM;  // PIN credentials cannot be created
  }
  // A size query must leave out all three pointers. A half-filled call is refused, although the
  // count has been set by then.
  if (services == nullptr) return rights != nullptr || credentialId != nullptr ? DRXCARD_BADPARAM : 0;
  if (rights == nullptr || credentialId == nullptr) return DRXCARD_BADPARAM;
  (void)ReadAppletListInCache(ctx);
  if (family == 1) return ComputePKICredentialId(ctx, type, services, rights, credentialId);
  if (family == 0) return ComputeSKICredentialId(ctx, type, services, rights, credentialId);
  return ComputeSTATICCredentialId(ctx, type, services, rights, credentialId);
}

}  // namespace tl::op
