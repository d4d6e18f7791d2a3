// Walks over the access-control applet's tables. Every walk is bounded by its
// buffer and by each declared length; an item, record or entry that runs past
// either is corrupt card data.
#include <cstring>

#include "gscv2access.h"

namespace tl::gsc {
namespace {

constexpr uint8_t kTagStandardApplet = 0x93;
constexpr uint8_t kTagAppletAid = 0x92;
constexpr uint8_t kTagStandardObjectApplet = 0x80;
constexpr uint8_t kTagStandardObject = 0x82;
constexpr uint8_t kTagStandardRule = 0xA0;

// In a method list, bits 0-4 hold the method number, bit 5 announces a parameter byte and bit 7
// another method. Expression entries share bits 0-4 and 7, but there bit 6 closes an alternative.
// DE is thus method 1E with both bit 6 and bit 7 set.
constexpr uint8_t kMethodNumberMask = 0x1F;
constexpr uint8_t kMethodHasParameter = 0x20;
constexpr uint8_t kMethodMore = 0x80;
constexpr uint8_t kEntryNewAlternative = 0x40;

constexpr uint8_t kMethodAlways = 0x00;
constexpr uint8_t kMethodNever = 0x01;
constexpr uint8_t kMethodExternalAuth = 0x1D;
constexpr uint8_t kMethodPin = 0x1E;
constexpr uint8_t kMethod1F = 0x1F;
constexpr uint8_t kPinParameterFor209 = 0x02;

constexpr uint8_t kRuleTypeAlways = 0;
constexpr uint8_t kRuleTypeNever = 1;
constexpr uint8_t kRuleTypeAnyMethod = 3;

// Three bytes before the AID and four after it, so a record with an n-byte AID takes n + 7 bytes.
constexpr uint32_t kPluginFixedBytes = 7;

// One tag-length-value item of [begin, end).
struct Item {
  // The value pointer refers into the walked buffer and nothing is copied, so an item must not
  // outlive that buffer.
  uint8_t tag;
  const uint8_t* value;
  uint32_t length;
};

// A cursor over tag-length-value items (one-byte lengths).
class ItemWalk {
 public:
  ItemWalk(const uint8_t* data, uint32_t length) : data_(data), length_(length) {}
  // 1: *item filled; 0: no more items; DRXCARD_CORRUPTEDCARD: an item cut short.
  int32_t Next(Item* item) {
    // An empty table ends here before data_ is read, which is why callers may pass a null pointer
    // with length 0.
    if (pos_ >= length_) return 0;
    if (length_ - pos_ < 2) return DRXCARD_CORRUPTEDCARD;
    const uint32_t n = data_[pos_ + 1];
    // The check above left at least two bytes, so this subtraction cannot wrap. Comparing against
    // what remains also avoids forming an end offset that could overflow.
    if (n > length_ - pos_ - 2) return DRXCARD_CORRUPTEDCARD;
    *item = {data_[pos_], data_ + pos_ + 2, n};
    // The cursor moves only after the whole item has been checked; after an error it stays put,
    // and another call reports the same error.
    pos_ += 2 + n;
    return 1;
  }

 private:
  const uint8_t* data_;
  uint32_t length_;
  uint32_t pos_ = 0;
};

// A cursor over length-prefixed records [L][L bytes].
class RecordWalk {
 public:
  RecordWalk(const uint8_t* data, uint32_t length) : data_(data), length_(length) {}
  // Return codes are those of ItemWalk::Next. A zero length byte gives a valid empty record, so
  // callers must check the length before reading any of its fields.
  int32_t Next(const uint8_t** record, uint32_t* length) {
    if (pos_ >= length_) return 0;
    const uint32_t n = data_[pos_];
    if (n > length_ - pos_ - 1) return DRXCARD_CORRUPTEDCARD;
    *record = data_ + pos_ + 1;
    *length = n;
    pos_ += 1 + n;
    return 1;
  }

 private:
  const uint8_t* data_;
  uint32_t length_;
  uint32_t pos_ = 0;
};

// Comparing lengths first keeps a prefix from matching a longer AID. The zero-length case skips
// memcmp, which must not be handed null pointers even for no bytes.
bool SameBytes(const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength) {
  return aLength == bLength && (aLength == 0 || std::memcmp(a, b, aLength) == 0);
}

// Length of the method list at the start of [data, data + length): one byte
// per method, one more where bit 5 is set, up to the first byte without bit 7.
int32_t MethodListLength(const uint8_t* data, uint32_t length, uint32_t* listLength) {
  // For 9E 25 03 the walk takes 9E (bit 7, so more follows), then 25 (bit 5, so 03 is its
  // parameter) and stops because 25 lacks bit 7: length 3. An empty list is corrupt, since at
  // least one method is expected.
  uint32_t pos = 0;
  for (;;) {
    if (pos >= length) return DRXCARD_CORRUPTEDCARD;
    const uint8_t method = data[pos++];
    if (method & kMethodHasParameter) {
      if (pos >= length) return DRXCARD_CORRUPTEDCARD;
      ++pos;
    }
    if (!(method & kMethodMore)) break;
  }
  *listLength = pos;
  return 0;
}

// Length of the rule expression: two-byte entries up to the first one
// without bit 7.
int32_t ExpressionLength(const uint8_t* data, uint32_t length, uint32_t* expressionLength) {
  uint32_t pos = 0;
  for (;;) {
    // pos grows by two only after two bytes were found, so it never passes length and the
    // subtraction cannot wrap. For 9E 00 05 00 the result is 4.
    if (length - pos < 2) return DRXCARD_CORRUPTEDCARD;
    const uint8_t method = data[pos];
    pos += 2;
    if (!(method & kMethodMore)) break;
  }
  *expressionLength = pos;
  return 0;
}

}  // namespace

// Scans entries of the form [INS][mask][P1, P2, key as the mask says][rule id] and returns the
// rule id of the first match. Order matters: an entry with a parameter must precede a general one
// for the same INS to take effect. The scan stops at the match, so damage further on goes
// unreported.
int32_t GetAPDUACRID(const uint8_t* list, uint32_t length, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t dataKey,
                     uint8_t* acrId) {
  if ((list == nullptr && length > 0) || acrId == nullptr) return DRXCARD_BADPARAM;
  uint32_t pos = 0;
  while (pos < length) {
    if (length - pos < 2) return DRXCARD_CORRUPTEDCARD;
    const uint8_t entryIns = list[pos];
    const uint8_t mask = list[pos + 1];
    // Bits 0, 1 and 2 announce P1, P2 and the data key. Mask 04 carries one byte, so 52 04 01 00
    // is 4 bytes long: INS, mask, key 01, rule id 00.
    const uint32_t carried = (mask & 1) + (mask >> 1 & 1) + (mask >> 2 & 1);
    const uint32_t entryLength = 3 + carried;
    // The parameter reads below rely on this check and make none of their own.
    if (entryLength > length - pos) return DRXCARD_CORRUPTEDCARD;
    const uint8_t* param = list + pos + 2;
    bool match = entryIns == ins;
    // A failed comparison stops param from advancing further, which does no harm: match stays
    // false, and the step to the next entry uses entryLength. A parameter the mask leaves out is
    // not compared, so any value fits it.
    if (mask & 1) match = match && *param++ == p1;
    if (mask & 2) match = match && *param++ == p2;
    if (mask & 4) match = match && *param++ == dataKey;
    if (match) {
      *acrId = list[pos + entryLength - 1];
      return 0;
    }
    pos += entryLength;
  }
  return DRXCARD_UNKNOWNATT;
}

// Walks applet items whose value is [short applet id][nested items] and looks for the AID among
// the nested ones. On success sid receives the first value byte of the enclosing item; otherwise
// it is left alone.
int32_t FindStandardShortAppletId(const uint8_t* table, uint32_t length, const uint8_t* aid, uint32_t aidLength,
                                  uint8_t* sid) {
  if ((table == nullptr && length > 0) || aid == nullptr || sid == nullptr) return DRXCARD_BADPARAM;
  ItemWalk items(table, length);
  Item item;
  int32_t rc;
  while ((rc = items.Next(&item)) == 1) {
    if (item.tag != kTagStandardApplet) continue;
    // Without the id byte, the length passed to the nested walk would wrap to a huge number.
    if (item.length < 1) return DRXCARD_CORRUPTEDCARD;
    ItemWalk subs(item.value + 1, item.length - 1);
    Item sub;
    int32_t subRc;
    while ((subRc = subs.Next(&sub)) == 1) {
      if (sub.tag == kTagAppletAid && SameBytes(sub.value, sub.length, aid, aidLength)) {
        *sid = item.value[0];
        return 0;
      }
    }
    // A damaged applet item ends the whole search, even if a later item would hold the AID.
    if (subRc < 0) return subRc;
  }
  return rc < 0 ? rc : DRXCARD_UNKNOWNATT;
}

// The private table has no tags, so entries are stepped by 3 + n. An entry 02 00 02 A0 00 takes 5
// bytes and the next starts at offset 5.
int32_t FindPrivateShortAppletId(const uint8_t* table, uint32_t length, const uint8_t* aid, uint32_t aidLength,
                                 uint8_t* sid) {
  if ((table == nullptr && length > 0) || aid == nullptr || sid == nullptr) return DRXCARD_BADPARAM;
  uint32_t pos = 0;
  while (pos < length) {
    // [short applet id][not used][n][n AID bytes]
    if (length - pos < 3) return DRXCARD_CORRUPTEDCARD;
    const uint32_t n = table[pos + 2];
    if (n > length - pos - 3) return DRXCARD_CORRUPTEDCARD;
    if (SameBytes(table + pos + 3, n, aid, aidLength)) {
      *sid = table[pos];
      return 0;
    }
    pos += 3 + n;
  }
  return DRXCARD_UNKNOWNATT;
}

// On success list points into table, just behind the two object id bytes, in the form GetAPDUACRID
// takes. It may be empty, in which case GetAPDUACRID finds no entry.
int32_t FindStandardObjectCommands(const uint8_t* table, uint32_t length, uint8_t sid, const uint8_t oid[2],
                                   const uint8_t** list, uint32_t* listLength) {
  if ((table == nullptr && length > 0) || oid == nullptr || list == nullptr || listLength == nullptr)
    return DRXCARD_BADPARAM;
  ItemWalk items(table, length);
  Item item;
  int32_t rc;
  while ((rc = items.Next(&item)) == 1) {
    if (item.tag != kTagStandardObjectApplet) continue;
    // This comes before the id comparison, so a too short item of another applet is reported as
    // corrupt as well.
    if (item.length < 2) return DRXCARD_CORRUPTEDCARD;
    if (item.value[0] != sid) continue;
    ItemWalk objects(item.value + 2, item.length - 2);
    Item object;
    int32_t objectRc;
    while ((objectRc = objects.Next(&object)) == 1) {
      if (object.tag != kTagStandardObject) continue;
      if (object.length < 2) return DRXCARD_CORRUPTEDCARD;
      if (object.value[0] == oid[0] && object.value[1] == oid[1]) {
        *list = object.value + 2;
        *listLength = object.length - 2;
        return 0;
      }
    }
    // The first item with this applet id decides; later items with the same id are not searched.
    return objectRc < 0 ? objectRc : DRXCARD_UNKNOWNATT;
  }
  return rc < 0 ? rc : DRXCARD_UNKNOWNATT;
}

// Same contract as FindStandardObjectCommands, but both levels are length-prefixed records without
// tags: applet records, each holding object records.
int32_t FindPrivateObjectCommands(const uint8_t* table, uint32_t length, uint8_t sid, const uint8_t oid[2],
                                  const uint8_t** list, uint32_t* listLength) {
  if ((table == nullptr && length > 0) || oid == nullptr || list == nullptr || listLength == nullptr)
    return DRXCARD_BADPARAM;
  RecordWalk applets(table, length);
  const uint8_t* applet = nullptr;
  uint32_t appletLength = 0;
  int32_t rc;
  while ((rc = applets.Next(&applet, &appletLength)) == 1) {
    // [short applet id][not used][object records]
    if (appletLength < 2) return DRXCARD_CORRUPTEDCARD;
    if (applet[0] != sid) continue;
    RecordWalk objects(applet + 2, appletLength - 2);
    const uint8_t* object = nullptr;
    uint32_t objectLength = 0;
    int32_t objectRc;
    while ((objectRc = objects.Next(&object, &objectLength)) == 1) {
      if (objectLength < 2) return DRXCARD_CORRUPTEDCARD;
      if (object[0] == oid[0] && object[1] == oid[1]) {
        *list = object + 2;
        *listLength = objectLength - 2;
        return 0;
      }
    }
    return objectRc < 0 ? objectRc : DRXCARD_UNKNOWNATT;
  }
  return rc < 0 ? rc : DRXCARD_UNKNOWNATT;
}

// Fills rule only when returning 0. Its methods pointer borrows from table, which must stay alive
// while the rule is evaluated.
int32_t FindStandardRule(const uint8_t* table, uint32_t length, uint8_t acrId, StandardRule* rule) {
  if ((table == nullptr && length > 0) || rule == nullptr) return DRXCARD_BADPARAM;
  ItemWalk items(table, length);
  Item item;
  int32_t rc;
  while ((rc = items.Next(&item)) == 1) {
    if (item.tag != kTagStandardRule) continue;
    // [rule id][type][n][n x (method, parameter)]
    if (item.length < 3) return DRXCARD_CORRUPTEDCARD;
    if (item.value[0] != acrId) continue;
    const uint32_t n = item.value[2];
    // n comes from one byte, so 2 * n is at most 510 and cannot overflow. An item of length 7
    // leaves 4 bytes for methods, enough for n = 2; surplus bytes are ignored.
    if (2 * n > item.length - 3) return DRXCARD_CORRUPTEDCARD;
    rule->type = item.value[1];
    rule->methods = item.value + 3;
    rule->methodCount = n;
    return 0;
  }
  return rc < 0 ? rc : DRXCARD_UNKNOWNATT;
}

// A private record stores no lengths for its two parts, so both are measured here by their
// continuation bits. Records with another rule id get only the two-byte header check.
int32_t FindPrivateRule(const uint8_t* table, uint32_t length, uint8_t acrId, PrivateRule* rule) {
  if ((table == nullptr && length > 0) || rule == nullptr) return DRXCARD_BADPARAM;
  RecordWalk records(table, length);
  const uint8_t* record = nullptr;
  uint32_t recordLength = 0;
  int32_t rc;
  while ((rc = records.Next(&record, &recordLength)) == 1) {
    // [rule id][not used][method list][expression]
    if (recordLength < 2) return DRXCARD_CORRUPTEDCARD;
    if (record[0] != acrId) continue;
    const uint8_t* rest = record + 2;
    const uint32_t restLength = recordLength - 2;
    uint32_t listLength = 0;
    if (int32_t listRc = MethodListLength(rest, restLength, &listLength); listRc != 0) return listRc;
    uint32_t expressionLength = 0;
    // The expression starts where the method list ends. listLength is at most restLength, so the
    // remaining length cannot wrap.
    if (int32_t exprRc = ExpressionLength(rest + listLength, restLength - listLength, &expressionLength); exprRc != 0)
      return exprRc;
    rule->methodList = rest;
    rule->methodListLength = listLength;
    rule->expression = rest + listLength;
    rule->expressionLength = expressionLength;
    return 0;
  }
  return rc < 0 ? rc : DRXCARD_UNKNOWNATT;
}

int32_t FindPlugin(const uint8_t* table, uint32_t length, uint8_t pluginId, PluginRecord* record) {
  if ((table == nullptr && length > 0) || record == nullptr) return DRXCARD_BADPARAM;
  uint32_t pos = 0;
  while (pos < length) {
    // [id][not used][n][n AID bytes][sm byte][not used][in-force byte][not used]
    if (length - pos < 3) return DRXCARD_CORRUPTEDCARD;
    const uint32_t n = table[pos + 2];
    // Covers the four trailing bytes too, so the two reads behind the AID stay inside the record.
    // With n = 7 they are at offsets 10 and 12 of 14.
    if (n + kPluginFixedBytes > length - pos) return DRXCARD_CORRUPTEDCARD;
    if (table[pos] == pluginId) {
      record->smAid = table + pos + 3;
      record->smAidLength = n;
      record->smByte = table[pos + 3 + n];
      record->inForceByte = table[pos + 3 + n + 2];
      return 0;
    }
    pos += n + kPluginFixedBytes;
  }
  return DRXCARD_UNKNOWNATT;
}

// The return value says whether the method number is one handled here; the answer itself goes to
// admitted. False means the caller has to decide by other means, for example by asking a plug-in.
// admitted is written on every path and must not be null.
bool KnownMethodAdmits(uint8_t method, uint8_t parameter, int32_t right, bool* admitted) {
  switch (method) {
    case kMethodAlways:
      *admitted = right == 200 || right == 208;
      return true;
    case kMethodNever:
      *admitted = right == 201;
      return true;
    case kMethodExternalAuth:
      *admitted = right == 202;
      return true;
    case kMethodPin:
      *admitted = right == 206 || right == 208 || (right == 209 && parameter == kPinParameterFor209);
      return true;
    case kMethod1F:
      *admitted = right == 204;
      return true;
    default:
      *admitted = false;
      return false;
  }
}

// Evaluates the rule for one right; the callback knows which, through its state. It answers 1 for
// yes, a negative code for an error that is passed on, and anything else for no.
int32_t EvaluateStandardRule(const StandardRule& rule, const MethodCheck& check, uint32_t* admitted) {
  if (check.admits == nullptr || admitted == nullptr || (rule.methodCount > 0 && rule.methods == nullptr))
    return DRXCARD_BADPARAM;
  *admitted = 0;
  if (rule.methodCount == 0) {
    // The type decides: 0 as the method "always", 1 as "never", others nothing.
    if (rule.type != kRuleTypeAlways && rule.type != kRuleTypeNever) return 0;
    const int32_t r = check.admits(check.state, rule.type == kRuleTypeAlways ? kMethodAlways : kMethodNever, 0);
    if (r < 0) return r;
    *admitted = r == 1 ? 1 : 0;
    return 0;
  }
  // With one method, "any" and "all" mean the same, so the type is irrelevant. With several, type
  // 3 needs one of them and every other type needs all.
  const bool anyMethod = rule.methodCount == 1 || rule.type == kRuleTypeAnyMethod;
  // Starts from the neutral value: false until a method admits, or true until one refuses. Either
  // event settles the result, and the remaining methods are not asked.
  bool result = !anyMethod;
  for (uint32_t i = 0; i < rule.methodCount; ++i) {
    const int32_t r = check.admits(check.state, rule.methods[2 * i], rule.methods[2 * i + 1]);
    if (r < 0) return r;
    if (anyMethod && r == 1) {
      result = true;
      break;
    }
    if (!anyMethod && r != 1) {
      result = false;
      break;
    }
  }
  *admitted = result ? 1 : 0;
  return 0;
}

// Reads the expression as alternatives joined by "or", each a run of entries joined by "and". For
// 9E 00 DD 00 00 00 and right 200, 1E and 1D refuse, bit 6 of DD opens a new alternative, and
// method 00 admits: result 1.
int32_t EvaluatePrivateRule(const PrivateRule& rule, const MethodCheck& check, uint32_t* admitted) {
  if (check.admits == nullptr || admitted == nullptr || rule.expression == nullptr) return DRXCARD_BADPARAM;
  *admitted = 0;
  bool result = true;
  bool opening = true;  // the next entry opens an alternative
  for (uint32_t pos = 0;; pos += 2) {
    if (pos > rule.expressionLength || rule.expressionLength - pos < 2) return DRXCARD_CORRUPTEDCARD;
    const uint8_t method = rule.expression[pos];
    // Bits 5-7 are stripped before the callback sees the number, so the entry 3E 02 asks for
    // method 1E with parameter 02.
    const int32_t r = check.admits(check.state, method & kMethodNumberMask, rule.expression[pos + 1]);
    if (r < 0) return r;
    if (r == 1) {
      // Only the first entry of an alternative may set the result back to true. A later entry that
      // admits must not undo an earlier refusal in the same alternative.
      if (opening) result = true;
    } else {
      result = false;
    }
    opening = false;
    if (method & kEntryNewAlternative) {
      // One satisfied alternative is enough, so later entries are not asked and their errors
      // cannot surface.
      if (result) break;
      opening = true;
    }
    if (!(method & kMethodMore)) break;
  }
  *admitted = result ? 1 : 0;
  return 0;
}

}  // namespace tl::gsc
