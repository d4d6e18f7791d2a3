// Deleting credentials: a key credential's key and values, a static
// credential's values, the access-right records; a list of static
// credentials removed in memory and written back once per buffer.
#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "tlfmt.h"
#include "opmodule.h"

namespace tl::op {
namespace {

constexpr uint8_t kDefaultPkiTag[kCredentialTagSize] = {0x00, 0x00, 0x90, 0x00, 0xFE};
// In an access-right record this value also tells where a value is kept: DeleteCredentialList
// takes such values from the PIN-protected static applet and the others from the public one.
constexpr int32_t kRightPin = 206;

// The length serves as room on the way into a lookup and as the real AID length on the way out, so
// each helper sets it to the full array size before calling.
struct Applet {
  uint8_t aid[kMaxAid] = {};
  uint32_t length = 0;
};

// Attribute -1 asks for the key applet of the credential. Another number asks for the applet that
// holds that attribute.
int32_t AppletOf(DRXCARDContext* ctx, uint32_t id, int32_t attribute, Applet* out) {
  out->length = sizeof out->aid;
  return GetAppletAid(ctx, id, attribute, -1, out->aid, &out->length);
}

// A missing tag is no error in a deletion.
int32_t Absent(int32_t rc) { return rc == DRXCARD_UNKNOWNCREDID ? 0 : rc; }

// Removing a value that is already gone succeeds, because the missing-tag code is turned into 0.
// Other errors pass through unchanged.
int32_t RemoveValue(DRXCARDContext* ctx, const Applet& a, uint32_t id, uint8_t attribute, bool raw = false) {
  uint8_t tag[kCredentialTagSize];
  MakeCredentialTag(id, attribute, tag);
  return Absent(UpdateStaticValue(ctx, a.aid, a.length, tag, sizeof tag, nullptr, 0, TLFMT_MODE_REMOVE, raw));
}

// Differs from RemoveValue only in going through UpdateStaticBuffer, and treats a missing tag the
// same way.
int32_t RemoveBuffer(DRXCARDContext* ctx, const Applet& a, uint32_t id, uint8_t attribute) {
  uint8_t tag[kCredentialTagSize];
  MakeCredentialTag(id, attribute, tag);
  return Absent(UpdateStaticBuffer(ctx, a.aid, a.length, tag, sizeof tag, nullptr, 0, TLFMT_MODE_REMOVE, false));
}

int32_t PublicStaticApplet(DRXCARDContext* ctx, Applet* out) {
  out->length = sizeof out->aid;
  return GetStaticAppletAid(ctx, 208, -1, 200, out->aid, &out->length);
}

int32_t PinStaticApplet(DRXCARDContext* ctx, Applet* out) {
  out->length = sizeof out->aid;
  return GetStaticAppletAid(ctx, 206, -1, 206, out->aid, &out->length);
}

// The key goes first, then the values, and the access-right record last. Enumeration on cards of
// this kind lists a credential by that record, so one whose deletion stopped halfway still shows
// up.
int32_t DeletePki(DRXCARDContext* ctx, uint32_t id) {
  if (IsCacCard(ctx)) return DRXCARD_NOTSUPPORTED;
  Applet key, a;
  if (int32_t rc = AppletOf(ctx, id, -1, &key); rc != 0) return rc;
  if (int32_t rc = UpdateRSABlob(ctx, key.aid, key.length, static_cast<int32_t>((id >> 16) & 0xFF), nullptr, 0, false);
      rc != 0)
    return rc;
  // Only a missing tag is forgiven. If the applet for an attribute cannot be found, the deletion
  // ends here with that error.
  if (int32_t rc = AppletOf(ctx, id, 102, &a); rc != 0) return rc;
  if (int32_t rc = RemoveValue(ctx, a, id, 102); rc != 0) return rc;
  // 102 and 103 are removed from the same applet, as are 104 and 105 below, so one lookup serves
  // each pair.
  if (int32_t rc = RemoveValue(ctx, a, id, 103); rc != 0) return rc;
  if (int32_t rc = AppletOf(ctx, id, 104, &a); rc != 0) return rc;
  if (int32_t rc = RemoveValue(ctx, a, id, 104); rc != 0) return rc;
  if (int32_t rc = RemoveBuffer(ctx, a, id, 105); rc != 0) return rc;
  if (int32_t rc = AppletOf(ctx, id, 100, &a); rc != 0) return rc;
  if (int32_t rc = RemoveBuffer(ctx, a, id, 100); rc != 0) return rc;
  if (int32_t rc = AppletOf(ctx, id, 114, &a); rc != 0) return rc;
  if (int32_t rc = RemoveValue(ctx, a, id, 114); rc != 0) return rc;
  if (int32_t rc = PublicStaticApplet(ctx, &a); rc != 0) return rc;
  return RemoveValue(ctx, a, id, kAttrAccessRecord);
}

int32_t DeleteSki(DRXCARDContext* ctx, uint32_t id) {
  Applet key, directory;
  if (int32_t rc = AppletOf(ctx, id, -1, &key); rc != 0) return rc;
  // The key is removed by an update with no key data: a null pointer and length 0.
  if (int32_t rc = UpdateKey(ctx, kFamilyNumberSki, 0x83, 1, key.aid, key.length, nullptr, 0, false); rc != 0)
    return rc;
  if (int32_t rc = PublicStaticApplet(ctx, &directory); rc != 0) return rc;
  return RemoveValue(ctx, directory, id, kAttrAccessRecord);
}

int32_t DeleteStatic(DRXCARDContext* ctx, uint32_t id) {
  const uint32_t type = (id >> 16) & 0xFF;
  if (IsCacCard(ctx) && type == 32) return DRXCARD_ACCESSDENIED;
  Applet a;
  const int32_t holder = AppletOf(ctx, id, 200, &a);
  // An unknown credential only means that there is no value to remove, so the label and the record
  // are still dealt with. A different error ends the deletion.
  if (holder != 0 && holder != DRXCARD_UNKNOWNCREDID) return holder;
  if (holder == 0) {
    if (int32_t rc = RemoveValue(ctx, a, id, 200); rc != 0) return rc;
    // For type 32 a second, fixed tag is removed from the same applet as well. Its result is
    // ignored, so it cannot make the deletion fail.
    if (type == 32)
      (void)UpdateStaticBuffer(ctx, a.aid, a.length, kDefaultPkiTag, sizeof kDefaultPkiTag, nullptr, 0,
                               TLFMT_MODE_REMOVE, false);
  }
  Applet label;
  const int32_t found = AppletOf(ctx, id, 201, &label);
  if (found == 0) {
    if (int32_t rc = RemoveValue(ctx, label, id, 201); rc != 0) return rc;
  } else if (found != DRXCARD_UNKNOWNATT && found != DRXCARD_UNKNOWNCREDID) {
    return found;
  }
  // When the context names a current container, the record is removed there, in raw mode, instead
  // of in the public static applet. The upper limit keeps the copy below inside the AID array.
  if (ctx->currentContainerLength != 0 && ctx->currentContainerLength <= kMaxAid) {
    Applet container;
    std::memcpy(container.aid, ctx->currentContainer, ctx->currentContainerLength);
    container.length = ctx->currentContainerLength;
    return RemoveValue(ctx, container, id, kAttrAccessRecord, true);
  }
  Applet directory;
  if (int32_t rc = PublicStaticApplet(ctx, &directory); rc != 0) return rc;
  return RemoveValue(ctx, directory, id, kAttrAccessRecord);
}

// A static applet's two buffers held in memory with their 2-byte prefixes,
// and the lowest offset at which each changed.
struct HeldBuffers {
  gsc::WipedBytes t, v;
  uint16_t tLength = 0, vLength = 0;
  uint16_t tFirst = 0xFFFF, vFirst = 0xFFFF;
};

int32_t Hold(DRXCARDContext* ctx, const Applet& a, HeldBuffers* out) {
  gsc::WipedBytes tags, values;
  if (int32_t rc = ReadWholeBuffer(ctx, a.aid, a.length, kTagBuffer, false, &tags); rc != 0) return rc;
  // An applet without tags has nothing to delete, so the value buffer is not even read.
  if (tags.empty()) return DRXCARD_UNKNOWNCREDID;
  if (int32_t rc = ReadWholeBuffer(ctx, a.aid, a.length, kValueBuffer, false, &values); rc != 0) return rc;
  // The lengths are kept in 16 bits with the prefix included, so at most 65533 bytes of data fit.
  if (tags.size() + 2 > 0xFFFF || values.size() + 2 > 0xFFFF) return DRXCARD_CORRUPTEDCARD;
  // The prefix is the data size, low byte first: 300 bytes become 2C 01 followed by the data, 302
  // bytes in all.
  auto prefix = [](const gsc::WipedBytes& in, gsc::WipedBytes* p) {
    p->resize(in.size() + 2);
    (*p)[0] = static_cast<uint8_t>(in.size());
    (*p)[1] = static_cast<uint8_t>(in.size() >> 8);
    if (!in.empty()) std::memcpy(p->data() + 2, in.data(), in.size());
  };
  prefix(tags, &out->t);
  prefix(values, &out->v);
  out->tLength = static_cast<uint16_t>(out->t.size());
  out->vLength = static_cast<uint16_t>(out->v.size());
  return 0;
}

// Removes one tag from the held buffers; a missing tag is passed over.
int32_t RemoveHeld(HeldBuffers* h, uint32_t id, uint8_t attribute) {
  uint8_t tag[kCredentialTagSize];
  MakeCredentialTag(id, attribute, tag);
  uint16_t tAt = 0xFFFF, vAt = 0xFFFF;
  const int fmt = TLFMTAppendBufferEx(tag, sizeof tag, nullptr, 0, h->t.data(), &h->tLength,
                                      static_cast<uint16_t>(h->t.size()), h->v.data(), &h->vLength,
                                      static_cast<uint16_t>(h->v.size()), &tAt, &vAt, TLFMT_MODE_REMOVE);
  // This also makes a repeated identifier in the list harmless, since the second removal finds no
  // tag and changes nothing.
  if (fmt == TLFMT_TAG_ABSENT) return 0;
  if (fmt != TLFMT_OK) return gsc::TLVGetReturnCode(fmt);
  // Several removals share one write, which has to begin at the lowest offset that any of them
  // touched.
  h->tFirst = std::min(h->tFirst, tAt);
  h->vFirst = std::min(h->vFirst, vAt);
  return 0;
}

int32_t WriteHeld(DRXCARDContext* ctx, const Applet& a, const HeldBuffers& h) {
  // The prefix exists only in memory, so it is taken off the lengths here and off the offsets
  // below before anything goes to the card.
  const uint32_t tData = h.tLength - 2u, vData = h.vLength - 2u;
  // With 60 bytes of data left, a first change at offset 20 starts the write at 18. An untouched
  // buffer has 0xFFFF, which is cut to 60, the end of the data. The same cut applies when the
  // removed entry was the last one and its offset now lies past the end.
  const uint32_t tStart = std::min<uint32_t>(h.tFirst >= 2 ? h.tFirst - 2u : 0u, tData);
  const uint32_t vStart = std::min<uint32_t>(h.vFirst >= 2 ? h.vFirst - 2u : 0u, vData);
  if (int32_t rc = UpdateBufferOnCard(ctx, a.aid, a.length, kTagBuffer, h.t.data() + 2, tData, tStart, false); rc != 0)
    return rc;
  return UpdateBufferOnCard(ctx, a.aid, a.length, kValueBuffer, h.v.data() + 2, vData, vStart, false);
}

}  // namespace

// The login-data items are indexed by the card-data directory, so they
// cannot outlive it.
void DropCardItems(DRXCARDContext* ctx) {
  for (CacheKind kind : {kCardData, kLoginData}) {
    uint32_t* handle = gsc::HandleOf(ctx, kind);
    if (*handle != DRXCARD_NO_CACHE_HANDLE) (void)gsc::CurrentPorts().cacheFree(handle);
    gsc::RenewHandle(ctx, kind);
  }
}

int32_t DRXCARDCredentialDelete(PDRXCARDContext ctx, uint32_t credentialId) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  (void)ReadAppletListInCache(ctx);
  // The top byte of the identifier is the family: 1 is PKI, 0 SKI, 2 static and 3 the PIN, which
  // cannot be deleted.
  switch (credentialId >> 24) {
    case 1: return DeletePki(ctx, credentialId);
    case 0: return DeleteSki(ctx, credentialId);
    case 2: return DeleteStatic(ctx, credentialId);
    case 3: return DRXCARD_NOTSUPPORTED;
    default: return DRXCARD_UNKNOWNCREDID;
  }
}

// Works in three stages: read and check each record, remove the tags in memory, then write the
// buffers. An error in the first two stages leaves the card unchanged. All identifiers must belong
// to the static family.
int32_t DeleteCredentialList(DRXCARDContext* ctx, const uint32_t* ids, uint32_t count) {
  if (ctx == nullptr || (count > 0 && ids == nullptr)) return DRXCARD_BADPARAM;
  Applet publicApplet;
  if (int32_t rc = PublicStaticApplet(ctx, &publicApplet); rc != 0) return rc;
  try {
    std::vector<std::array<uint8_t, 4>> records(count);
    bool isProtected = false;
    uint8_t recordTag[kCredentialTagSize];
    for (uint32_t i = 0; i < count; ++i) {
      if ((ids[i] >> 24) != 2) return DRXCARD_BADAID;  // nothing changed yet
      MakeCredentialTag(ids[i], kAttrAccessRecord, recordTag);
      uint32_t length = 4;
      if (int32_t rc = ReadStaticValue(ctx, publicApplet.aid, publicApplet.length, recordTag, sizeof recordTag,
                                       records[i].data(), &length, false);
          rc != 0)
        return rc;
      // The bytes at 0 and 2 choose a buffer later on, so a record of another length cannot be
      // used.
      if (length != 4) return DRXCARD_CORRUPTEDCARD;
      // One byte of 206 in one record is enough to have the PIN applet held too. The pin buffers
      // chosen further down have therefore been loaded whenever they are needed.
      for (uint8_t r : records[i]) isProtected = isProtected || r == kRightPin;
    }
    HeldBuffers pub, pin;
    Applet pinApplet;
    if (int32_t rc = Hold(ctx, publicApplet, &pub); rc != 0) return rc;
    if (isProtected) {
      if (int32_t rc = PinStaticApplet(ctx, &pinApplet); rc != 0) return rc;
      if (int32_t rc = Hold(ctx, pinApplet, &pin); rc != 0) return rc;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const auto& rec = records[i];
      // The first record byte places the value (200) and the third places the label (201). With
      // the record 206, 206, 200, 206 the value is removed from the PIN buffers and the label from
      // the public ones.
      if (int32_t rc = RemoveHeld(rec[0] == kRightPin ? &pin : &pub, ids[i], 200); rc != 0) return rc;
      if (int32_t rc = RemoveHeld(rec[2] == kRightPin ? &pin : &pub, ids[i], 201); rc != 0) return rc;
      // The records were read from the public applet, so they are removed there whatever rights
      // they contain.
      if (int32_t rc = RemoveHeld(&pub, ids[i], kAttrAccessRecord); rc != 0) return rc;
    }
    // Dropped ahead of the first write, so that a write failing halfway does not leave a cached
    // directory that still shows the old content.
    DropCardItems(ctx);
    if (int32_t rc = WriteHeld(ctx, publicApplet, pub); rc != 0) return rc;
    if (!isProtected) return 0;
    if (int32_t rc = PinStaticApplet(ctx, &pinApplet); rc != 0) return rc;
    return WriteHeld(ctx, pinApplet, pin);
  } catch (const std::bad_alloc&) {
    return DRXCARD_NOMEMORY;
  }
}

int32_t DRXCARDDeleteCredentialList(PDRXCARDContext ctx, int32_t family, const uint32_t* list, uint32_t count) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  // The null check on the list is left to DeleteCredentialList, which accepts a null list when the
  // count is 0.
  if (family != 2) return DRXCARD_NOTSUPPORTED;
  (void)ReadAppletListInCache(ctx);
  return DeleteCredentialList(ctx, list, count);
}

}  // namespace tl::op
