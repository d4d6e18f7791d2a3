// Which access-rule id governs a card command on a container, whether a rule
// admits an access right, and whether it asks for secure messaging.
#include <cstring>

#include "gscv2access.h"

namespace tl::gsc {
namespace {

constexpr uint32_t kUrlAppletAidLength = 7;  // RID (5) || application id (2)
// Object id paired with kAcaShortAppletId when the container being asked about is the
// access-control applet itself, which has no object id of its own to take from a URL or AID.
constexpr uint8_t kAcaObjectId[2] = {0xFF, 0xFF};
constexpr uint8_t kSmByteWorksThroughSm = 0x80;
// A method byte in a private rule packs three things. For example, 0xA5 is method number 5 (low
// five bits), with a parameter byte following (0x20) and another method after that (0x80).
constexpr uint8_t kMethodNumberMask = 0x1F;
constexpr uint8_t kMethodHasParameter = 0x20;
constexpr uint8_t kMethodMore = 0x80;
constexpr uint8_t kKeyReferenceMask = 0x7F;
// Reported for a method that carries no parameter byte. With a parameter the low seven bits are
// used instead, so 0x83 gives key reference 3.
constexpr uint8_t kDefaultKeyReference = 2;
// The right reported when no candidate passes. In access_maps.cpp it pairs with code 1, the same
// code that unlisted rights map to.
constexpr int32_t kRightWhenNoneAdmitted = 201;

// Decides between the two table encodings. The answer selects both the table to read and the
// parser to use, so the callers below must apply one result to the whole lookup.
int32_t KindByte(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength, bool* privateEncoding) {
  uint32_t kind = 0;
  AcaPropertyOutputs out;
  out.kind = &kind;
  // GetACAProperties leaves kind untouched when the card reports none, so the 0 set above is then
  // what gets compared. A failed query returns before privateEncoding is written.
  if (int32_t rc = GetACAProperties(ctx, aca, acaLength, out, false); rc != 0) return rc;
  *privateEncoding = (kind & 0xFF) == kPrivateEncodingKind;
  return 0;
}

void UrlAppletAid(const CARD_URL& url, uint8_t aid[kUrlAppletAidLength]) {
  std::memcpy(aid, url.rid, 5);
  std::memcpy(aid + 5, url.appId, 2);
}

bool ArgsOk(const DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength) {
  return ctx != nullptr && aca != nullptr && acaLength > 0;
}

// Rule evaluation against the card: known methods by the method table,
// plug-in ids by the plug-in table.
struct RightCheck {
  // Travels as the untyped state pointer of a MethodCheck, so it must outlive the rule evaluation
  // that calls back with it.
  DRXCARDContext* ctx;
  const uint8_t* aca;
  uint32_t acaLength;
  int32_t right;
};

// Returns 1 for admitted, 0 for refused, or an error code, so callers must compare with 1 and not
// treat every nonzero value as a yes.
int32_t MethodAdmitsRight(void* state, uint8_t method, uint8_t parameter) {
  const auto* s = static_cast<const RightCheck*>(state);
  bool admitted = false;
  // The return value says whether the method number is known, and admitted carries the verdict.
  // Numbers that are not known fall through and are taken as plug-in ids.
  if (KnownMethodAdmits(method, parameter, s->right, &admitted)) return admitted ? 1 : 0;
  // Must start at 0: CheckSMAFromPluginID leaves the flag alone for a plug-in that is not in
  // force, and that case has to count as refused.
  uint32_t flag = 0;
  uint32_t aidLength = 0;
  const int32_t rc = CheckSMAFromPluginID(s->ctx, s->aca, s->acaLength, method, &flag, nullptr, &aidLength);
  // A plug-in that cannot be checked admits nothing; corrupt card data is
  // reported.
  if (rc == DRXCARD_CORRUPTEDCARD) return rc;
  // The requested right plays no part here, so a plug-in that works through secure messaging and
  // is in force admits whichever right was asked about.
  return rc == 0 && flag == 1 ? 1 : 0;
}

int32_t ObjectACRID(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength, bool privateEncoding, uint8_t sid,
                    const uint8_t oid[2], uint8_t ins, uint8_t p1, uint8_t p2, uint8_t dataKey, uint8_t* acrId) {
  return privateEncoding ? GetPrivateAppletIDACRID(ctx, aca, acaLength, sid, oid, ins, p1, p2, dataKey, acrId)
                         : GetAppletIDACRID(ctx, aca, acaLength, sid, oid, ins, p1, p2, dataKey, acrId);
}

// Finds the object's command list in the object table, then the rule id of the matching command in
// that list. ReadAcrTable comes first because both searches work on its bytes.
int32_t AppletIdACRID(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength, const AcrTable& table,
                      uint8_t sid, const uint8_t oid[2], uint8_t ins, uint8_t p1, uint8_t p2, uint8_t dataKey,
                      uint8_t* acrId) {
  if (!ArgsOk(ctx, aca, acaLength) || oid == nullptr || acrId == nullptr) return DRXCARD_BADPARAM;
  AcrTableData objects;
  if (int32_t rc = ReadAcrTable(ctx, aca, acaLength, table, &objects); rc != 0) return rc;
  // The list is found in the bytes of objects, so objects has to stay in scope until GetAPDUACRID
  // has finished with it.
  const uint8_t* list = nullptr;
  uint32_t listLength = 0;
  // The two encodings lay out their object tables differently, so the P1 that selects the table on
  // the card also selects the parser.
  const int32_t rc = table.p1 == kPrivateObjectTable.p1
                         ? FindPrivateObjectCommands(objects.data(), objects.size(), sid, oid, &list, &listLength)
                         : FindStandardObjectCommands(objects.data(), objects.size(), sid, oid, &list, &listLength);
  if (rc != 0) return rc;
  return GetAPDUACRID(list, listLength, ins, p1, p2, dataKey, acrId);
}

// Translates a full AID into the one-byte id under which the object table lists its applet. The
// flag must match the card's encoding, since table and parser both depend on it.
int32_t ShortAppletId(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength, bool privateEncoding,
                      const uint8_t* aid, uint32_t aidLength, uint8_t* sid) {
  if (!ArgsOk(ctx, aca, acaLength) || aid == nullptr || sid == nullptr) return DRXCARD_BADPARAM;
  AcrTableData applets;
  if (int32_t rc = ReadAcrTable(ctx, aca, acaLength, privateEncoding ? kPrivateAppletTable : kStandardAppletTable,
                                &applets);
      rc != 0)
    return rc;
  return privateEncoding ? FindPrivateShortAppletId(applets.data(), applets.size(), aid, aidLength, sid)
                         : FindStandardShortAppletId(applets.data(), applets.size(), aid, aidLength, sid);
}

}  // namespace

int32_t GetShortAppletID(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength, const uint8_t* aid,
                         uint32_t aidLength, uint8_t* sid) {
  return ShortAppletId(ctx, aca, acaLength, false, aid, aidLength, sid);
}

int32_t GetPrivateShortAppletID(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength, const uint8_t* aid,
                                uint32_t aidLength, uint8_t* sid) {
  return ShortAppletId(ctx, aca, acaLength, true, aid, aidLength, sid);
}

// The seven-byte AID is built from the URL's RID and application id. The object id plays no part
// until the object table is searched.
int32_t GetCardURLShortAppletID(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength, const CARD_URL& url,
                                uint8_t* sid) {
  uint8_t aid[kUrlAppletAidLength];
  UrlAppletAid(url, aid);
  return ShortAppletId(ctx, aca, acaLength, false, aid, sizeof aid, sid);
}

int32_t GetPrivateCardURLShortAppletID(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength,
                                       const CARD_URL& url, uint8_t* sid) {
  uint8_t aid[kUrlAppletAidLength];
  UrlAppletAid(url, aid);
  return ShortAppletId(ctx, aca, acaLength, true, aid, sizeof aid, sid);
}

int32_t GetAppletIDACRID(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength, uint8_t sid,
                         const uint8_t oid[2], uint8_t ins, uint8_t p1, uint8_t p2, uint8_t dataKey, uint8_t* acrId) {
  return AppletIdACRID(ctx, aca, acaLength, kStandardObjectTable, sid, oid, ins, p1, p2, dataKey, acrId);
}

int32_t GetPrivateAppletIDACRID(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength, uint8_t sid,
                                const uint8_t oid[2], uint8_t ins, uint8_t p1, uint8_t p2, uint8_t dataKey,
                                uint8_t* acrId) {
  return AppletIdACRID(ctx, aca, acaLength, kPrivateObjectTable, sid, oid, ins, p1, p2, dataKey, acrId);
}

// Takes the container as an AID whose last two bytes double as the object id. For A0 00 00 00 79
// 01 00, the whole AID yields the short id and the object id is 01 00.
int32_t GetAppletACRID(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength, const uint8_t* aid,
                       uint32_t aidLength, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t dataKey, uint8_t* acrId) {
  // Fewer than two bytes would put the object id pointer, aid + aidLength - 2, before the start of
  // the buffer.
  if (!ArgsOk(ctx, aca, acaLength) || aid == nullptr || aidLength < 2 || acrId == nullptr) return DRXCARD_BADPARAM;
  bool privateEncoding = false;
  if (int32_t rc = KindByte(ctx, aca, acaLength, &privateEncoding); rc != 0) return rc;
  uint8_t sid = kAcaShortAppletId;
  const uint8_t* oid = kAcaObjectId;
  // The length test comes first so that memcmp never reads past a shorter aid. On a match the
  // applet table is not consulted and the fixed short id and FF FF are kept.
  if (aidLength != acaLength || std::memcmp(aid, aca, acaLength) != 0) {
    if (int32_t rc = ShortAppletId(ctx, aca, acaLength, privateEncoding, aid, aidLength, &sid); rc != 0) return rc;
    oid = aid + aidLength - 2;
  }
  return ObjectACRID(ctx, aca, acaLength, privateEncoding, sid, oid, ins, p1, p2, dataKey, acrId);
}

// Unlike GetAppletACRID, the object id comes from the URL itself, so applet and object need not
// share bytes. There is also no special case for the access-control applet.
int32_t GetCardURLACRID(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength, const CARD_URL& url, uint8_t ins,
                        uint8_t p1, uint8_t p2, uint8_t dataKey, uint8_t* acrId) {
  if (!ArgsOk(ctx, aca, acaLength) || acrId == nullptr) return DRXCARD_BADPARAM;
  bool privateEncoding = false;
  if (int32_t rc = KindByte(ctx, aca, acaLength, &privateEncoding); rc != 0) return rc;
  uint8_t aid[kUrlAppletAidLength];
  UrlAppletAid(url, aid);
  uint8_t sid = 0;
  if (int32_t rc = ShortAppletId(ctx, aca, acaLength, privateEncoding, aid, sizeof aid, &sid); rc != 0) return rc;
  return ObjectACRID(ctx, aca, acaLength, privateEncoding, sid, url.objectId, ins, p1, p2, dataKey, acrId);
}

int32_t GetAppletAPDUACRID(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength, const uint8_t* aid,
                           uint32_t aidLength, uint32_t command, uint8_t* acrId) {
  if (!ArgsOk(ctx, aca, acaLength) || acrId == nullptr) return DRXCARD_BADPARAM;
  uint8_t ins = 0, p1 = 0, p2 = 0, dataKey = 0;
  // Different commands can share one set of bytes: PIN verify (11) and the verified-state query
  // (14) both map to 20 00 00 with key 0, so the same rule governs them.
  if (int32_t rc = GetAPDUProperties(command, &ins, &p1, &p2, &dataKey); rc != 0) return rc;
  return GetAppletACRID(ctx, aca, acaLength, aid, aidLength, ins, p1, p2, dataKey, acrId);
}

int32_t GetCardURLAPDUACRID(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength, const CARD_URL& url,
                            uint32_t command, uint8_t* acrId) {
  if (!ArgsOk(ctx, aca, acaLength) || acrId == nullptr) return DRXCARD_BADPARAM;
  uint8_t ins = 0, p1 = 0, p2 = 0, dataKey = 0;
  // The command number is translated before the tables are read, so a number above
  // kLastCommandNumber fails with DRXCARD_UNKNOWN_ERROR without a card lookup.
  if (int32_t rc = GetAPDUProperties(command, &ins, &p1, &p2, &dataKey); rc != 0) return rc;
  return GetCardURLACRID(ctx, aca, acaLength, url, ins, p1, p2, dataKey, acrId);
}

int32_t IsAccessRightSupportedByACR(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength, int32_t right,
                                    const uint8_t method[2]) {
  // This function returns a yes or no and no error code, so bad arguments, an unlisted plug-in and
  // corrupt plug-in data all come back as 0.
  if (!ArgsOk(ctx, aca, acaLength) || method == nullptr) return 0;
  RightCheck state{ctx, aca, acaLength, right};
  return MethodAdmitsRight(&state, method[0], method[1]) == 1 ? 1 : 0;
}

// Reads the rule table in the card's encoding, finds the rule by id and evaluates its methods
// through MethodAdmitsRight. An id that is not listed is an error, not a refusal.
int32_t IsAccessRightSupportedByACRID(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength, int32_t right,
                                      uint8_t acrId, uint32_t* flag) {
  if (!ArgsOk(ctx, aca, acaLength) || flag == nullptr) return DRXCARD_BADPARAM;
  bool privateEncoding = false;
  if (int32_t rc = KindByte(ctx, aca, acaLength, &privateEncoding); rc != 0) return rc;
  AcrTableData rules;
  if (int32_t rc = ReadAcrTable(ctx, aca, acaLength, privateEncoding ? kPrivateRuleTable : kStandardRuleTable, &rules);
      rc != 0)
    return rc;
  RightCheck state{ctx, aca, acaLength, right};
  const MethodCheck check{MethodAdmitsRight, &state};
  if (privateEncoding) {
    PrivateRule rule;
    if (int32_t rc = FindPrivateRule(rules.data(), rules.size(), acrId, &rule); rc != 0) return rc;
    return EvaluatePrivateRule(rule, check, flag);
  }
  StandardRule rule;
  if (int32_t rc = FindStandardRule(rules.data(), rules.size(), acrId, &rule); rc != 0) return rc;
  return EvaluateStandardRule(rule, check, flag);
}

int32_t IsAccessRightSupportedByCardURLAPDU(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength,
                                            const CARD_URL& url, uint32_t command, int32_t right, uint32_t* flag) {
  if (!ArgsOk(ctx, aca, acaLength) || flag == nullptr) return DRXCARD_BADPARAM;
  // Asking for no particular right succeeds before any lookup, so the flag is 1 even for a command
  // that the container's object table does not list.
  if (right == kRightUnknown) {
    *flag = 1;
    return 0;
  }
  uint8_t acrId = 0;
  if (int32_t rc = GetCardURLAPDUACRID(ctx, aca, acaLength, url, command, &acrId); rc != 0) return rc;
  return IsAccessRightSupportedByACRID(ctx, aca, acaLength, right, acrId, flag);
}

// Resolves the rule id once, then tries the candidate rights against it. The first one admitted is
// the answer, so the order of SupportedDrxcardAR decides which right is reported when several
// would pass.
int32_t GetCardURLAPDUAccessRight(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength, const CARD_URL& url,
                                  uint32_t command, int32_t* right) {
  if (!ArgsOk(ctx, aca, acaLength) || right == nullptr) return DRXCARD_BADPARAM;
  uint8_t acrId = 0;
  if (int32_t rc = GetCardURLAPDUACRID(ctx, aca, acaLength, url, command, &acrId); rc != 0) return rc;
  for (int32_t candidate : SupportedDrxcardAR) {
    uint32_t admitted = 0;
    // An error ends the search without writing right. It must not pass for a refusal, or corrupt
    // card data would end up reported as right 201.
    if (int32_t rc = IsAccessRightSupportedByACRID(ctx, aca, acaLength, candidate, acrId, &admitted); rc != 0)
      return rc;
    if (admitted == 1) {
      *right = candidate;
      return 0;
    }
  }
  *right = kRightWhenNoneAdmitted;
  return 0;
}

// Has three successful outcomes: flag 0 without secure messaging, flag 1 when it is in force, and
// flag unchanged when the plug-in is not in force. Callers therefore have to initialise the flag.
int32_t CheckSMAFromPluginID(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength, uint8_t pluginId,
                             uint32_t* flag, uint8_t* aid, uint32_t* aidLength) {
  if (!ArgsOk(ctx, aca, acaLength) || flag == nullptr || (aid != nullptr && aidLength == nullptr))
    return DRXCARD_BADPARAM;
  AcrTableData plugins;
  if (int32_t rc = ReadAcrTable(ctx, aca, acaLength, kPluginTable, &plugins); rc != 0) return rc;
  PluginRecord record;
  if (int32_t rc = FindPlugin(plugins.data(), plugins.size(), pluginId, &record); rc != 0) return rc;
  if (!(record.smByte & kSmByteWorksThroughSm)) {
    *flag = 0;
    return 0;
  }
  if (record.inForceByte != 0) return 0;  // the caller's value stands
  *flag = 1;
  if (aid != nullptr) {
    // The flag is already 1 here, so a caller with too small a buffer still learns that secure
    // messaging applies, and how much room to provide. With 6 bytes for a 7-byte AID, aidLength
    // becomes 7.
    if (*aidLength < record.smAidLength) {
      *aidLength = record.smAidLength;
      return DRXCARD_BUFFERTOOSMALL;
    }
    if (record.smAidLength > 0) std::memcpy(aid, record.smAid, record.smAidLength);
  }
  // A caller that passes no buffer can still get the length this way.
  if (aidLength != nullptr) *aidLength = record.smAidLength;
  return 0;
}

// Walks the rule's methods until a plug-in in force asks for secure messaging. It reads the
// private rule table without consulting the kind byte, so acrId must be an id from that table.
int32_t CheckSMAFromACRID(DRXCARDContext* ctx, const uint8_t* aca, uint32_t acaLength, uint8_t acrId, uint32_t* flag,
                          uint8_t* aid, uint32_t* aidLength, uint8_t* keyReference) {
  if (!ArgsOk(ctx, aca, acaLength) || flag == nullptr || aidLength == nullptr) return DRXCARD_BADPARAM;
  AcrTableData rules;
  if (int32_t rc = ReadAcrTable(ctx, aca, acaLength, kPrivateRuleTable, &rules); rc != 0) return rc;
  PrivateRule rule;
  if (int32_t rc = FindPrivateRule(rules.data(), rules.size(), acrId, &rule); rc != 0) return rc;
  *flag = 0;
  // Flag and reference get their defaults only after the rule is found, so an unlisted rule leaves
  // the caller's values alone. An empty method list gives flag 0 and reference 2.
  uint8_t reference = kDefaultKeyReference;
  for (uint32_t pos = 0; pos < rule.methodListLength;) {
    const uint8_t method = rule.methodList[pos++];
    // Reset for each method, so that the parameter of an earlier method is not reported as the key
    // reference of a later one.
    reference = kDefaultKeyReference;
    if (method & kMethodHasParameter) {
      // A parameter bit on the last byte of the list announces a byte that is not there. Without
      // this check the read would run past the list.
      if (pos >= rule.methodListLength) return DRXCARD_CORRUPTEDCARD;
      reference = rule.methodList[pos++] & kKeyReferenceMask;
    }
    bool ignored = false;
    // Asked just to learn whether the number is known; the verdict is ignored. Known methods are
    // skipped here because secure messaging is requested by plug-ins.
    if (!KnownMethodAdmits(method & kMethodNumberMask, 0, kRightUnknown, &ignored)) {
      // An unlisted plug-in is an error here, whereas MethodAdmitsRight counts it as a refusal. A
      // plug-in not in force leaves the flag at 0, and the walk goes on.
      if (int32_t rc = CheckSMAFromPluginID(ctx, aca, acaLength, method & kMethodNumberMask, flag, aid, aidLength);
          rc != 0)
        return rc;
      // Stopping here keeps reference paired with the plug-in whose AID was just copied.
      if (*flag == 1) break;
    }
    // The list ends at the first method without the continuation bit, even if bytes remain.
    if (!(method & kMethodMore)) break;
  }
  // Reached on success only, so after DRXCARD_BUFFERTOOSMALL the caller's key reference is
  // unchanged.
  if (keyReference != nullptr) *keyReference = reference;
  return 0;
}

}  // namespace tl::gsc
