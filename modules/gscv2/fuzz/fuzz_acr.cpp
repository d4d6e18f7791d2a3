// Rule-table parser: every table walk and the rule evaluation on one input.
// Byte 0 picks the ids searched for; the rest is the table.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gscv2access.h"

namespace {

// Callback for the rule evaluation; state points to the access right in the caller. For a method
// that KnownMethodAdmits does not decide, the low bit of the method number does, so both outcomes
// occur and the same input always gives the same result.
int32_t Admits(void* state, uint8_t method, uint8_t parameter) {
  bool admitted = false;
  if (tl::gsc::KnownMethodAdmits(method, parameter, *static_cast<int32_t*>(state), &admitted)) return admitted;
  return method & 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tl::gsc;
  // A single byte is accepted and means an empty table.
  if (size < 1 || size > kMaxAcrTable + 1) return 0;
  const uint8_t id = data[0];
  std::vector<uint8_t> table(data + 1, data + size);  // exact size: overreads are caught
  const uint8_t* t = table.data();
  const uint32_t n = static_cast<uint32_t>(table.size());
  const uint8_t aid[7] = {0xA0, 0x00, 0x00, 0x00, 0x79, 0x01, id};
  const uint8_t oid[2] = {0x01, id};
  uint8_t sid = 0, acrId = 0;
  (void)FindStandardShortAppletId(t, n, aid, sizeof aid, &sid);
  (void)FindPrivateShortAppletId(t, n, aid, sizeof aid, &sid);
  const uint8_t* list = nullptr;
  uint32_t listLength = 0;
  // The command list is walked only after a successful search, since list is still null otherwise.
  if (FindStandardObjectCommands(t, n, id, oid, &list, &listLength) == 0)
    (void)GetAPDUACRID(list, listLength, 0x52, 0, 0, id, &acrId);
  if (FindPrivateObjectCommands(t, n, id, oid, &list, &listLength) == 0)
    (void)GetAPDUACRID(list, listLength, 0x42, id, 0, 0, &acrId);
  (void)GetAPDUACRID(t, n, id, 0, 0, 1, &acrId);
  // Maps id onto the rights 200 to 215: 0x25 is 37, which gives 205.
  int32_t right = 200 + id % 16;
  const MethodCheck check{Admits, &right};
  uint32_t admitted = 0;
  StandardRule standard;
  if (FindStandardRule(t, n, id, &standard) == 0) (void)EvaluateStandardRule(standard, check, &admitted);
  PrivateRule privateRule;
  if (FindPrivateRule(t, n, id, &privateRule) == 0) (void)EvaluatePrivateRule(privateRule, check, &admitted);
  PluginRecord plugin;
  if (FindPlugin(t, n, id, &plugin) == 0) {
    // The volatile sink keeps the compiler from dropping the reads, so a wrong pointer or length
    // in the record shows up.
    volatile uint8_t sink = plugin.smByte;
    for (uint32_t i = 0; i < plugin.smAidLength; ++i) sink = sink ^ plugin.smAid[i];
  }
  return 0;
}
