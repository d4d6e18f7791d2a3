// Card-level entry points of the Open Platform module: binding, the card's
// production data and identifier, its property records and key sizes, the
// key-generation mode, the card manager's state, the CAC, PIV and data-model
// questions, the selected applet it remembers, and the fixed answers of the
// entry points this card edge does not offer.
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "entry.h"
#include "gscv2credentials.h"
#include "gscv2props.h"

namespace tl::op::entry {
namespace {

// The number compared with an applet's family to find or leave out the card manager.
constexpr uint8_t kFamilyCardManager = 6;
constexpr uint32_t kMaxWalkSteps = 512;  // two walks' worth of a full applet list
// Given as the middle rule of both static applet lookups, so only the first and third rule tell
// the two applets apart.
constexpr int32_t kAnyRule = -1;
constexpr uint32_t kKeyGenerationId = 0x800000;  // credential tag 00 00 80 00 FE
// 254 is FE, the fifth byte of the tag; the four bytes before it are 0x800000 with the low byte
// first, 00 00 80 00.
constexpr uint8_t kKeyGenerationAttribute = 254;
// The two defaults are in bits and are answered only when no PKI applet gave a key size.
constexpr uint32_t kMinKeyBitsDefault = 512;
constexpr uint32_t kMaxKeyBitsDefault = 2048;

// True for an access rule of 0 or 6. Any other value, such as 1, counts as neither free nor PIN
// access.
bool AlwaysOrPin(int32_t rule) { return rule == 0 || rule == 6; }

// The public static applet (rules 208, any, 200) and the PIN-protected one
// (206, any, 206); found false when the card has none.
int32_t FindStaticApplet(DRXCARDContext* ctx, bool pinProtected, StaticAppletEntry* applet, bool* found) {
  // Set on every call because the lookup takes the length by address and FillStrings passes the
  // same entry for both of its lookups.
  applet->aidLength = sizeof applet->aid;
  const int32_t rc = pinProtected ? GetStaticAppletAid(ctx, 206, kAnyRule, 206, applet->aid, &applet->aidLength)
                                  : GetStaticAppletAid(ctx, 208, kAnyRule, 200, applet->aid, &applet->aidLength);
  *found = rc == 0;
  // A missing applet is a normal answer, so its code becomes 0 with found false. Other errors pass
  // through, so callers test the code first and found second.
  return rc == DRXCARD_UNKNOWNATT ? 0 : rc;
}

// ---- card identifier --------------------------------------------------------

// The 10-byte identifier: the context's when it has one, else built from the
// CPLC data, which then becomes the context's identifier with its cache
// handle and applet list.
int32_t CardIdentifier(DRXCARDContext* ctx, uint8_t* cuid, uint32_t* cuidLength) {
  // Without a buffer this only answers the length and touches neither card nor context. With both
  // pointers null it does nothing and succeeds, which lets DRXCARDGetCardProperties be called
  // without wanting the identifier.
  if (cuid == nullptr) {
    if (cuidLength != nullptr) *cuidLength = gsc::kCuidLength;
    return 0;
  }
  if (cuidLength == nullptr) return DRXCARD_BADPARAM;
  // A short buffer is refused before the card is read, and the caller learns the length to bring:
  // 4 comes back as 10.
  if (*cuidLength < gsc::kCuidLength) {
    *cuidLength = gsc::kCuidLength;
    return DRXCARD_BUFFERTOOSMALL;
  }
  if (ctx->cuidLength != 0) {
    // The identifier is copied only into room that holds it.
    if (ctx->cuidLength > DRXCARD_ID_FIELD_SIZE) return DRXCARD_INVALIDCONTEXT;
    return gsc::AnswerBytes(ctx->cuid, ctx->cuidLength, cuid, cuidLength);
  }
  // From here on the context has no identifier, so the card manager has to be found and selected
  // to read the production data.
  uint8_t cplc[gsc::kApduBufferSize];
  uint32_t cplcLength = sizeof cplc;
  if (int32_t rc = GetCardUIDData(ctx, cplc, &cplcLength); rc != 0) return rc;
  // CuidFromCplc gets only a full CPLC record; a shorter answer is reported as a card without a
  // serial number.
  if (cplcLength < gsc::kCplcLength) return DRXCARD_NOSN;
  uint8_t built[gsc::kCuidLength];
  gsc::CuidFromCplc(cplc, built);
  std::memcpy(cuid, built, gsc::kCuidLength);
  *cuidLength = gsc::kCuidLength;
  if (ctx->cuidLength == 0) {
    // The identifier must be in the context before the handle is renewed, since the cache handles
    // are looked up from it.
    std::memcpy(ctx->cuid, built, gsc::kCuidLength);
    ctx->cuidLength = gsc::kCuidLength;
    gsc::RenewHandle(ctx, kCardData);
    // The list the walk probed so far goes to the cache when the cache has
    // none; a failed read would leave the context's list empty.
    const uint32_t countAt = GetIndexOfDrxcardContext(ctx, kFieldAppletCount);
    // Sized for the whole profile, so the part from the applet count to the end fits wherever the
    // count field lies.
    uint8_t probed[DRXCARD_PROFILE_SIZE];
    const uint32_t probedLength = DRXCARD_PROFILE_SIZE - countAt;
    std::memcpy(probed, ctx->profile + countAt, probedLength);
    // The read replaces the context's list, which is why the copy is taken first. When the cache
    // has a list, that one stays; when it has none, the probed list is put back and written out. A
    // failed write is ignored, as the identifier is already answered.
    if (ReadAppletListInCache(ctx) != 0) {
      std::memcpy(ctx->profile + countAt, probed, probedLength);
      (void)WriteAppletListInCache(ctx);
    }
  }
  return 0;
}

// ---- card strings -------------------------------------------------------------

int32_t FillStrings(DRXCARDContext* ctx, DRXCARD_CARD_STRINGS* s) {
  if (int32_t rc = gsc::FillCardTexts(ctx, s, TableString(2)); rc != 0) return rc;
  // -1 stands for unknown and remains when the card has no public static applet.
  s->publicDataSize = -1;
  s->publicFreeSpace = -1;
  StaticAppletEntry applet{};
  bool found = false;
  if (int32_t rc = FindStaticApplet(ctx, false, &applet, &found); rc != 0) return rc;
  if (found) {
    AppletProperties props;
    if (int32_t rc = GetProperties(ctx, applet.aid, applet.aidLength, kFamilyNumberStatic, &props, false); rc != 0)
      return rc;
    uint32_t used = 0;
    // Called without an output buffer because only the length of the stored values is wanted.
    if (int32_t rc = ReadBufferOnCard(ctx, applet.aid, applet.aidLength, kValueBuffer, nullptr, &used, 0, false);
        rc != 0)
      return rc;
    s->publicDataSize = static_cast<int32_t>(props.maxValueSize);
    // Both sizes are made signed before the subtraction, so no unsigned wrap can occur. A maximum
    // of 1024 with 300 bytes used gives 724.
    s->publicFreeSpace = static_cast<int32_t>(props.maxValueSize) - static_cast<int32_t>(used);
  }
  s->privateDataSize = -1;
  // The PIN-protected applet is asked for its maximum size only. Its content is not read, so the
  // private free space below stays at -1.
  if (int32_t rc = FindStaticApplet(ctx, true, &applet, &found); rc != 0) return rc;
  if (found) {
    AppletProperties props;
    if (int32_t rc = GetProperties(ctx, applet.aid, applet.aidLength, kFamilyNumberStatic, &props, false); rc != 0)
      return rc;
    s->privateDataSize = static_cast<int32_t>(props.maxValueSize);
  }
  s->word6 = 1;
  s->word7 = 0;
  s->word8 = 1;
  s->word9 = 0;
  s->privateFreeSpace = -1;
  s->word14 = 1;
  return 0;
}

// ---- card properties ------------------------------------------------------------

// Unlock mode of a PIN entry: 0 without unlock (CAC profile, or byte 37 of 0
// with an unlock-key rule of 1, or an applet that cannot give a challenge),
// 2 for a challenge-response unlock, 1 otherwise.
uint32_t UnlockMode(DRXCARDContext* ctx, const AppletListEntry& pin, const AppletProperties& props) {
  if (IsCacCard(ctx) || (props.pin.b37 == 0 && props.a2 == 1)) return 0;
  // The challenge is asked of the selected applet, so the PIN applet has to be selected first.
  // This changes the card's selection in the middle of the walk that calls it.
  int32_t rc = SelectApplet(ctx, pin.aid, pin.aidLength, false, false);
  if (rc == 0) {
    uint8_t challenge[gsc::kApduBufferSize];
    uint32_t length = sizeof challenge;
    rc = GetChallenge(ctx, challenge, &length);
  }
  // Only this code, from the select or from the challenge, means no unlock. After any other result
  // b40 decides.
  if (rc == DRXCARD_COMMUNICATIONERROR) return 0;
  return props.pin.b40 == 1 ? 2 : 1;
}

// Smallest and largest key size in bytes. The limits start crossed over, so the first Add sets
// both: adding 128 and then 256 leaves 128 and 256, answered later as 1024 and 2048 bits.
struct KeyRange {
  uint32_t smallest = std::numeric_limits<uint32_t>::max();
  uint32_t largest = 0;
  void Add(uint32_t bytes) {
    if (bytes < smallest) smallest = bytes;
    if (bytes > largest) largest = bytes;
  }
  // True only while nothing was added, since any Add, even of 0, moves at least one limit from its
  // start value.
  bool Empty() const { return largest == 0 && smallest == std::numeric_limits<uint32_t>::max(); }
};

// Number of entries per kind found by the first walk. HasRoom takes them as the room needed,
// FillEntries as the limit for writing.
struct Counts {
  uint32_t pin = 1;  // the appended entry
  uint32_t pki = 0, ski = 0, data = 0;
};

// One applet's properties for the card properties; false for the card
// manager and for an applet whose properties cannot be read.
bool ReadForProperties(DRXCARDContext* ctx, const AppletListEntry& e, AppletProperties* props) {
  // Both walks filter through this function, so an applet left out of the counts for this reason
  // is left out of the entries in the same way.
  if (e.family == kFamilyCardManager) return false;
  return GetProperties(ctx, e.aid, e.aidLength, e.family, props, false) == 0;
}

// First walk: the counts and the card-wide words 1 and 7.
int32_t CountApplets(DRXCARDContext* ctx, DRXCARD_CARD_PROPERTIES* p, Counts* counts) {
  // The visitor always answers 0, so an unreadable applet is passed over and does not end the
  // walk. The two words it changes must be preset by the caller, because it only ever clears
  // pinManaged and only ever sets keyGeneration.
  return ForEachApplet(ctx, kAnyFamily, false, [&](const AppletListEntry& e) {
    AppletProperties props;
    if (!ReadForProperties(ctx, e, &props)) return 0;
    // One rule outside 0 and 6 on one PKI or static applet is enough to clear the word for the
    // whole card: rules 0, 6 and 1 clear it, rules 0, 6 and 6 do not.
    if (props.type == kTypePki || props.type == kTypeStatic) {
      if (!AlwaysOrPin(props.a1) || !AlwaysOrPin(props.a2) || !AlwaysOrPin(props.a3)) p->pinManaged = 0;
    }
    switch (props.type) {
      case kTypePki:
        ++counts->pki;
        // The same test as in ComputeKeyGenerationMode; a change to one has to be made in the
        // other, or the two answers disagree.
        if (props.a1 != 1) p->keyGeneration = 1;
        break;
      case kTypeSki: ++counts->ski; break;
      case kTypeStatic: ++counts->data; break;
      case kTypePin: ++counts->pin; break;
      default: break;
    }
    return 0;
  });
}

// The caller's arrays must hold the counts: each short one gets its count.
bool HasRoom(DRXCARD_CARD_PROPERTIES* p, const Counts& c) {
  // All four arrays are checked before answering, so one failed call tells the caller every count
  // that is short. A null array means the caller wants no entries of that kind and is not checked.
  bool room = true;
  auto check = [&](const void* array, uint32_t* capacity, uint32_t needed) {
    if (array != nullptr && *capacity < needed) {
      *capacity = needed;
      room = false;
    }
  };
  // The needed count includes the appended entry: a card with two PIN applets needs room for
  // three.
  check(p->pins, &p->pinCount, c.pin);
  check(p->pki, &p->pkiCount, c.pki);
  check(p->ski, &p->skiCount, c.ski);
  check(p->data, &p->dataCount, c.data);
  return room;
}

// Second walk: the entries, within the capacities checked before.
int32_t FillEntries(DRXCARDContext* ctx, DRXCARD_CARD_PROPERTIES* p, const Counts& capacity, KeyRange* keys) {
  // The caller's capacities are overwritten here because the fields now serve as write index and
  // as result. The limit for writing is therefore the first walk's counts, which HasRoom has
  // compared with the capacities.
  p->pinCount = p->pkiCount = p->skiCount = p->dataCount = 0;
  const int32_t rc = ForEachApplet(ctx, kAnyFamily, false, [&](const AppletListEntry& e) {
    AppletProperties props;
    if (!ReadForProperties(ctx, e, &props)) return 0;
    switch (props.type) {
      case kTypePki: {
        // Collected even when the caller passed no PKI array, so that FillKeySizes can do without
        // a walk of its own.
        keys->Add(props.byte28);
        if (p->pki != nullptr && p->pkiCount < capacity.pki) {
          DRXCARD_PKI_KEY_INFO& k = p->pki[p->pkiCount];
          // A size without a code leaves the caller's field as it was.
          if (uint32_t code = gsc::PkiKeySizeCode(props.byte28); code != 0) k.sizeCode = code;
          // Importing now needs the right and a key that is not in use, while importRight reports
          // the rule alone. With a4 of 6 and a key in use, importable is 0 and importRight 1.
          k.importable = AlwaysOrPin(props.a4) && props.keyInUse == 0 ? 1 : 0;
          k.importRight = AlwaysOrPin(props.a4) ? 1 : 0;
          k.generateRight = AlwaysOrPin(props.a1) ? 1 : 0;
        }
        ++p->pkiCount;
        break;
      }
      case kTypeSki:
        if (p->ski != nullptr && p->skiCount < capacity.ski)
          p->ski[p->skiCount] = {(props.skiFlags & 0x01) != 0 ? 2u : 1u, props.byte28 == 8 ? 1u : 2u, 1};
        ++p->skiCount;
        break;
      case kTypeStatic:
        if (p->data != nullptr && p->dataCount < capacity.data)
          p->data[p->dataCount] = {props.maxTagSize, props.maxValueSize,
                                   static_cast<uint32_t>(AppletToDRXCARD_AR(props.a3)),
                                   static_cast<uint32_t>(AppletToDRXCARD_AR(props.a1))};
        ++p->dataCount;
        break;
      case kTypePin:
        // UnlockMode exchanges commands with the card, so it runs only when there is an entry to
        // fill.
        if (p->pins != nullptr && p->pinCount < capacity.pin)
          p->pins[p->pinCount] = {1, props.pin.minLength, props.pin.maxLength, UnlockMode(ctx, e, props),
                                  props.pin.weakFlag != 0 ? 1u : 0u};
        ++p->pinCount;
        break;
      default: break;
    }
    return 0;
  });
  if (rc != 0) return rc;
  // The extra entry comes after the walk and so is the last one: type 2, length 4 to 25, no
  // unlock. It is counted without an array too; a card with one PIN applet answers a count of 2.
  if (p->pins != nullptr && p->pinCount < capacity.pin) p->pins[p->pinCount] = {2, 4, 25, 0, 0};
  ++p->pinCount;
  return 0;
}

// Sets the fixed words and the start values, then walks the applets twice: once to count and check
// the caller's room, once to fill. When the room is short the card-wide words are already set, but
// no entry has been written.
int32_t FillProperties(DRXCARDContext* ctx, DRXCARD_CARD_PROPERTIES* p, KeyRange* keys, bool* sawPki) {
  p->standalone = ctx->profile[GetIndexOfDrxcardContext(ctx, kFieldStandalone)] == 1 ? 1 : 0;
  // A standalone profile starts at 0 and stays there, since the count walk can only clear this
  // word.
  p->pinManaged = p->standalone == 1 ? 0 : 1;
  p->word2 = 1;
  p->word3 = 0;
  p->word4 = 1;
  p->word5 = 0;
  p->word6 = 1;
  p->keyGeneration = 0;
  Counts counts;
  if (int32_t rc = CountApplets(ctx, p, &counts); rc != 0) return rc;
  if (!HasRoom(p, counts)) return DRXCARD_BUFFERTOOSMALL;
  if (int32_t rc = FillEntries(ctx, p, counts, keys); rc != 0) return rc;
  *sawPki = counts.pki != 0;
  return 0;
}

// Walked tells that FillProperties has met PKI applets and filled the range. Otherwise the PKI
// applets are walked here, which also happens when the caller asked for no properties.
int32_t FillKeySizes(DRXCARDContext* ctx, KeyRange* keys, bool walked, uint32_t* minBits, uint32_t* maxBits) {
  if (!walked) {
    const int32_t rc = ForEachApplet(ctx, kTypePki, false, [&](const AppletListEntry& e) {
      AppletProperties props;
      // An applet whose properties cannot be read adds no size and does not stop the walk.
      if (GetProperties(ctx, e.aid, e.aidLength, kFamilyNumberPki, &props, false) == 0) keys->Add(props.byte28);
      return 0;
    });
    if (rc != 0) return rc;
  }
  // The range is in bytes and the answer in bits: 128 becomes 1024. An empty range gives the
  // defaults 512 and 2048.
  if (minBits != nullptr) *minBits = keys->Empty() ? kMinKeyBitsDefault : keys->smallest * 8;
  if (maxBits != nullptr) *maxBits = keys->Empty() ? kMaxKeyBitsDefault : keys->largest * 8;
  return 0;
}

// ---- key-generation mode ------------------------------------------------------------

void KeyGenerationTag(uint8_t tag[kCredentialTagSize]) {
  // Reading and setting the mode both build the tag here, so they address the same stored value.
  MakeCredentialTag(kKeyGenerationId, kKeyGenerationAttribute, tag);
}

// 1 when some PKI applet's generation rule is not "PIN-free generation" (1).
int32_t ComputeKeyGenerationMode(DRXCARDContext* ctx, uint8_t* mode) {
  *mode = 0;
  // The result starts at 0 and can only rise to 1, so a card without a readable PKI applet gives
  // 0.
  return ForEachApplet(ctx, kTypePki, false, [&](const AppletListEntry& e) {
    AppletProperties props;
    if (GetProperties(ctx, e.aid, e.aidLength, kFamilyNumberPki, &props, false) == 0 && props.a1 != 1) *mode = 1;
    return 0;
  });
}

}  // namespace

// Both cursors hold the position of the walk, so they start at 0 and live across the steps. A
// family the card does not have gives 0 without any visit; callers that need an applet must note
// for themselves whether visit ran.
int32_t ForEachApplet(DRXCARDContext* ctx, int32_t family, bool onDemand,
                      const std::function<int32_t(const AppletListEntry&)>& visit) {
  uint32_t listCursor = 0;
  uint32_t profileCursor = 0;
  for (uint32_t step = 0; step < kMaxWalkSteps; ++step) {
    AppletListEntry entry{};
    const int32_t rc = GetNextAppletAid(ctx, &listCursor, &profileCursor, family, &entry, onDemand);
    if (rc == DRXCARD_BADAID) return 0;
    if (rc != 0) return rc;
    if (int32_t stop = visit(entry); stop != 0) return stop;
  }
  // The step limit ends a walk that never reports its end, and this counts as a normal end.
  return 0;
}

// A single step of the walk from fresh cursors. Unlike ForEachApplet it leaves DRXCARD_BADAID as
// it is, so a missing card manager is an error for the callers.
int32_t FindCardManager(DRXCARDContext* ctx, AppletListEntry* cardManager) {
  uint32_t listCursor = 0;
  uint32_t profileCursor = 0;
  return GetNextAppletAid(ctx, &listCursor, &profileCursor, kFamilyCardManager, cardManager, false);
}

int32_t GetCardUIDData(DRXCARDContext* ctx, uint8_t* out, uint32_t* length) {
  AppletListEntry cm{};
  if (int32_t rc = FindCardManager(ctx, &cm); rc != 0) return rc;
  const int32_t rc = SelectApplet(ctx, cm.aid, cm.aidLength, true, false);
  // The locked code is let through because the production data can be read in that state too; any
  // other failure ends the call.
  if (rc != 0 && rc != DRXCARD_CM_LOCKED) return rc;
  return gsc::ReadCplcData(ctx, out, length, SendApdu, STATUSGetReturnCode);
}

}  // namespace tl::op::entry

using namespace tl::op;
using namespace tl::op::entry;

extern "C" {

// The last parameter is accepted and not used.
int32_t DRXCARDInitialize(PDRXCARDContext ctx, uint8_t readBlock, uint8_t updateBlock, const char* manufacturer,
                          uint32_t manufacturerLength, const char* model, uint32_t modelLength, uint32_t) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  Prologue(ctx);
  return InitializeDRXCardContext(ctx, readBlock, updateBlock, manufacturer, manufacturerLength, model,
                                  modelLength);
}

// The five untyped pointers are taken as DRXCARD_BUFFER, one per field, in the order
// SplitCplcFields expects. A failed read of the cached applet list is ignored, since the walk
// probes the card for what the list lacks.
int32_t DRXCARDGetCardUIDData(PDRXCARDContext ctx, void* a1, void* a2, void* a3, void* a4, void* a5) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  Prologue(ctx);
  (void)ReadAppletListInCache(ctx);
  uint8_t cplc[tl::gsc::kApduBufferSize];
  uint32_t length = sizeof cplc;
  if (int32_t rc = GetCardUIDData(ctx, cplc, &length); rc != 0) return rc;
  DRXCARD_BUFFER* fields[5] = {static_cast<DRXCARD_BUFFER*>(a1), static_cast<DRXCARD_BUFFER*>(a2),
                               static_cast<DRXCARD_BUFFER*>(a3), static_cast<DRXCARD_BUFFER*>(a4),
                               static_cast<DRXCARD_BUFFER*>(a5)};
  return tl::gsc::SplitCplcFields(cplc, length, fields);
}

// Each part is answered only when its pointer is given, in the order identifier, strings,
// properties, key sizes. The first failure ends the call and leaves the parts before it filled in.
int32_t DRXCARDGetCardProperties(PDRXCARDContext ctx, uint8_t* cuid, uint32_t* cuidLength, void* strings,
                                 void* properties, void* minBits, void* maxBits) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  Prologue(ctx);
  (void)ReadAppletListInCache(ctx);
  if (int32_t rc = CardIdentifier(ctx, cuid, cuidLength); rc != 0) return rc;
  if (strings != nullptr) {
    if (int32_t rc = FillStrings(ctx, static_cast<DRXCARD_CARD_STRINGS*>(strings)); rc != 0) return rc;
  }
  // Shared between the two steps below: FillProperties collects the key sizes on its way, and
  // FillKeySizes uses them when sawPki is set.
  KeyRange keys;
  bool sawPki = false;
  if (properties != nullptr) {
    if (int32_t rc = FillProperties(ctx, static_cast<DRXCARD_CARD_PROPERTIES*>(properties), &keys, &sawPki); rc != 0)
      return rc;
  }
  if (minBits == nullptr && maxBits == nullptr) return 0;
  return FillKeySizes(ctx, &keys, sawPki, static_cast<uint32_t*>(minBits), static_cast<uint32_t*>(maxBits));
}

// The mode is kept as a one-byte value in the public static applet. The stored byte wins; without
// one the mode is computed from the PKI applets and stored, so that later calls can read it. A
// card without that applet answers 1.
int32_t DRXCARDGetKeyGenerationMode(PDRXCARDContext ctx, uint32_t* mode) {
  if (ctx == nullptr || mode == nullptr) return DRXCARD_BADPARAM;
  Prologue(ctx);
  (void)ReadAppletListInCache(ctx);
  StaticAppletEntry applet{};
  bool found = false;
  if (int32_t rc = FindStaticApplet(ctx, false, &applet, &found); rc != 0) return rc;
  if (!found) {
    *mode = 1;
    return 0;
  }
  uint8_t tag[kCredentialTagSize];
  KeyGenerationTag(tag);
  std::vector<uint8_t> value(kMaxDecodedValue);
  uint32_t length = kMaxDecodedValue;
  // A failed read and an empty value are treated alike: both lead on to computing the mode.
  if (ReadStaticValue(ctx, applet.aid, applet.aidLength, tag, sizeof tag, value.data(), &length, false) == 0 &&
      length > 0) {
    *mode = value[0];
    return 0;
  }
  uint8_t computed = 0;
  if (int32_t rc = ComputeKeyGenerationMode(ctx, &computed); rc != 0) return rc;
  // A CAC card is not written to. The result of the write is ignored, because the computed mode is
  // a valid answer even if it could not be stored.
  if (!IsCacCard(ctx)) (void)UpdateStaticValue(ctx, applet.aid, applet.aidLength, tag, sizeof tag, &computed, 1, 0, false);
  *mode = computed;
  return 0;
}

int32_t DRXCARDSetKeyGenerationMode(PDRXCARDContext ctx, uint8_t mode) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  Prologue(ctx);
  (void)ReadAppletListInCache(ctx);
  StaticAppletEntry applet{};
  bool found = false;
  // Without a public static applet there is no place for the mode; the call then answers 0 and
  // stores nothing.
  if (int32_t rc = FindStaticApplet(ctx, false, &applet, &found); rc != 0 || !found) return rc;
  uint8_t tag[kCredentialTagSize];
  KeyGenerationTag(tag);
  return UpdateStaticValue(ctx, applet.aid, applet.aidLength, tag, sizeof tag, &mode, 1, 0, false);
}

int32_t DRXCARDGetCardManagerState(PDRXCARDContext ctx, uint32_t* state) {
  if (ctx == nullptr || state == nullptr) return DRXCARD_BADPARAM;
  Prologue(ctx);
  (void)ReadAppletListInCache(ctx);
  uint32_t cached = 0;
  uint32_t length = sizeof cached;
  // The cached state counts only when it is exactly four bytes long; otherwise the card is asked.
  if (tl::gsc::CacheReadItem(ctx, kCardData, CACHE_ID_CM_STATE, reinterpret_cast<uint8_t*>(&cached), &length) == 0 &&
      length == sizeof cached) {
    *state = cached;
    return 0;
  }
  AppletListEntry cm{};
  if (int32_t rc = FindCardManager(ctx, &cm); rc != 0) return rc;
  // The state is read from the outcome of a real select, so the remembered selection must not
  // answer in its place.
  const int32_t rc = SelectAppletWithoutCache(ctx, cm.aid, cm.aidLength, true);
  // Success means open and the locked code means locked; anything else is an error. In both good
  // cases the card manager is then recorded as the selected applet, because this select went past
  // the cache.
  if (rc != 0 && rc != DRXCARD_CM_LOCKED) return rc;
  (void)tl::gsc::CacheWriteItem(ctx, kCardData, CACHE_ID_V1_SELECTED_APPLET, cm.aid, cm.aidLength);
  *state = rc == 0 ? DRXCARD_CM_STATE_OPEN : DRXCARD_CM_STATE_LOCKED;
  return 0;
}

// This module remembers the selected applet in item 0x501000.
int32_t DRXCARDForgetSelectedApplet(PDRXCARDContext ctx) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  Prologue(ctx);
  ForgetSelectedApplet(ctx);
  return 0;
}

int32_t DRXCARDIsCACCard(PDRXCARDContext ctx, uint32_t* flag) {
  if (ctx == nullptr || flag == nullptr) return DRXCARD_BADPARAM;
  *flag = IsCacCard(ctx) ? 1 : 0;
  return 0;
}

// The answer is always 0; the context is only checked for null.
int32_t DRXCARDIsPIVCard(PDRXCARDContext ctx, uint32_t* flag) {
  if (ctx == nullptr || flag == nullptr) return DRXCARD_BADPARAM;
  *flag = 0;
  return 0;
}

// The card's profile name with its NUL (length 1 without one).
int32_t DRXCARDGetDataModel(PDRXCARDContext ctx, char* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  // The identifier is not built here as CardIdentifier does, so even a question for the length
  // alone fails until the context has one.
  if (ctx->cuidLength == 0) return DRXCARD_UNKNOWN_ERROR;
  std::string name;
  // A name that cannot be read is treated as an empty one, not as an error.
  if (ReadProfileNameInRegistry(ctx, &name) != 0) name.clear();
  // One more for the NUL: a name of 3 characters needs 4 bytes.
  const uint32_t needed = static_cast<uint32_t>(name.size()) + 1;
  if (out == nullptr) {
    *length = needed;
    return 0;
  }
  if (*length < needed) {
    *length = needed;
    return DRXCARD_BUFFERTOOSMALL;
  }
  std::memcpy(out, name.c_str(), needed);
  *length = needed;
  return 0;
}

// The PIN applet's 12-byte profile UID (answer bytes 20 to 31).
int32_t DRXCARDGetCardProfileUID(PDRXCARDContext ctx, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  // The length question and the short buffer are settled before the card or the cache is used.
  if (out == nullptr) {
    *length = kProfileUidSize;
    return 0;
  }
  if (*length < kProfileUidSize) {
    *length = kProfileUidSize;
    return DRXCARD_BUFFERTOOSMALL;
  }
  Prologue(ctx);
  (void)ReadAppletListInCache(ctx);
  uint32_t listCursor = 0;
  uint32_t profileCursor = 0;
  AppletListEntry pin{};
  // Takes the first PIN applet the walk meets; on a card without one the caller gets
  // DRXCARD_BADAID.
  if (int32_t rc = GetNextAppletAid(ctx, &listCursor, &profileCursor, kTypePin, &pin, false); rc != 0) return rc;
  uint8_t version[4];
  PinFields fields;
  if (int32_t rc = GetPinProperties(ctx, pin.aid, pin.aidLength, version, &fields); rc != 0) return rc;
  std::memcpy(out, fields.uid, kProfileUidSize);
  *length = kProfileUidSize;
  return 0;
}

// ---- entry points this card edge does not offer ----------------------------------

int32_t DRXCARDCleanPIVRegistry(PDRXCARDContext) { return DRXCARD_NOTSUPPORTED; }

// This and the entry points below answer a fixed code without looking at their arguments. Output
// buffers and lengths keep what the caller put there, so they hold no result.
int32_t DRXCARDSelectCardApplication(PDRXCARDContext, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
  return DRXCARD_NOTIMPLEMENTED;
}
int32_t DRXCARDPIVGetData(PDRXCARDContext, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
  return DRXCARD_NOTIMPLEMENTED;
}
int32_t DRXCARDPIVPutData(PDRXCARDContext, const uint8_t*, uint32_t, const uint8_t*, uint32_t) {
  return DRXCARD_NOTIMPLEMENTED;
}
int32_t DRXCARDGetActionAccessRight(PDRXCARDContext, uint32_t, uint32_t, const uint32_t*, int32_t*, void*, int32_t*,
                                    void*, void*) {
  return DRXCARD_NOTIMPLEMENTED;
}
int32_t DRXCARDGeneralAuthenticate(PDRXCARDContext, uint8_t, uint8_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
  return DRXCARD_NOTIMPLEMENTED;
}
int32_t DRXCARDPIVGenerateKey(PDRXCARDContext, uint8_t, uint8_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
  return DRXCARD_NOTIMPLEMENTED;
}
int32_t DRXCARDSelectContainerByService(PDRXCARDContext, int32_t) { return DRXCARD_NOTIMPLEMENTED; }
int32_t DRXCARDCheckDataPresence(PDRXCARDContext, uint8_t, uint32_t*, uint32_t*) { return DRXCARD_NOTIMPLEMENTED; }

}
