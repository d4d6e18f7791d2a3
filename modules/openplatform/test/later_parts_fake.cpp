/*
 * Every answer comes from the single LaterParts record that Get returns: a test fills it, the code
 * under test calls these functions, and the test can then inspect what changed. The context
 * argument is ignored, so all contexts share the same data. Applets and values are looked up by
 * exact key, and UpdateStaticValue writes into the same map that ReadStaticValue reads.
 */
#include "later_parts_fake.h"

#include <cstring>

namespace tl::op {

// The record lives until the process ends, so entries set by one test stay for the next unless
// Clear is called.
testing::LaterParts& testing::LaterParts::Get() {
  static LaterParts parts;
  return parts;
}

namespace {

std::vector<uint8_t> V(const uint8_t* p, uint32_t n) { return std::vector<uint8_t>(p, p + n); }

}  // namespace

int32_t GetStaticAppletAid(DRXCARDContext*, int32_t first, int32_t second, int32_t third, uint8_t* aid,
                           uint32_t* aidLength) {
  auto& parts = testing::LaterParts::Get();
  auto it = parts.byRules.find({first, second, third});
  if (it == parts.byRules.end()) return DRXCARD_UNKNOWNATT;
  // A null aid asks for the length only. The incoming *aidLength is not read, so the buffer must
  // hold the configured AID.
  if (aid != nullptr) std::memcpy(aid, it->second.data(), it->second.size());
  *aidLength = static_cast<uint32_t>(it->second.size());
  return 0;
}

int32_t GetStaticAppletList(DRXCARDContext*, int32_t, int32_t, int32_t, std::vector<StaticAppletEntry>* list) {
  for (const auto& a : testing::LaterParts::Get().staticApplets) {
    StaticAppletEntry e{};
    std::memcpy(e.aid, a.data(), a.size());
    e.aidLength = static_cast<uint32_t>(a.size());
    list->push_back(e);
  }
  return 0;
}

int32_t ReadStaticValue(DRXCARDContext*, const uint8_t* aid, uint32_t aidLength, const uint8_t* tag,
                        uint32_t tagLength, uint8_t* out, uint32_t* length, bool) {
  auto& parts = testing::LaterParts::Get();
  auto it = parts.values.find({V(aid, aidLength), V(tag, tagLength)});
  if (it == parts.values.end()) return DRXCARD_UNKNOWNCREDID;
  return gsc::AnswerBytes(it->second.data(), static_cast<uint32_t>(it->second.size()), out, length);
}

int32_t UpdateStaticValue(DRXCARDContext*, const uint8_t* aid, uint32_t aidLength, const uint8_t* tag,
                          uint32_t tagLength, const uint8_t* data, uint32_t length, int, bool) {
  auto& parts = testing::LaterParts::Get();
  ++parts.updates;
  // Creates or replaces the value, whether or not the tag existed.
  parts.values[{V(aid, aidLength), V(tag, tagLength)}] = V(data, length);
  return 0;
}

int PKIIsAccessConditionSatisfied(const int32_t*, int32_t*, int32_t, int32_t) {
  return testing::LaterParts::Get().pkiCondition;
}

int SKIIsAccessConditionSatisfied(const int32_t*, int32_t*, int32_t, int32_t, int32_t) {
  return testing::LaterParts::Get().skiCondition;
}

}  // namespace tl::op
