// Applet probing: the walk over a configured AID list, the card manager lock
// check, the access-control AID from the capability container and the v1/v2
// decision.
#include <cstring>
#include <vector>

#include "edgeid.h"
#include "regkey.h"

namespace tl::edge {
namespace {

using namespace tl::gsc;

// Configured list of each probed kind (string id), and whether its SELECT
// checks the card manager state.
struct ListRow {
  int kind;
  uint32_t key;
  bool check;
};
constexpr ListRow kLists[] = {
    {kAca, kIdAcaList, false},
    {kCcc, kIdCccList, false},
    {kCardManager, kIdCardManagerList, true},
    {kPiv, kIdPivList, false},
};

constexpr uint32_t kLockedState = DRXCARD_CM_STATE_LOCKED;
// Output 16 of the access-control properties: property 25.
constexpr int kOutputEdge = 15;

}  // namespace

int32_t MySelectApplet(DRXCARDContext* ctx, const uint8_t* aid, uint32_t length, bool check) {
  if (int32_t rc = SelectApplet(ctx, aid, length, check); rc != 0) return rc;
  if (!check) return 0;
  RenewHandle(ctx, kCardData);
  uint32_t state = 0;
  uint32_t stateLength = sizeof state;
  if (CacheReadItem(ctx, kCardData, CACHE_ID_CM_STATE, reinterpret_cast<uint8_t*>(&state), &stateLength) == 0 &&
      stateLength == sizeof state && state == kLockedState)
    return DRXCARD_CM_LOCKED;
  return 0;
}

int32_t SelectAnyAid(DRXCARDContext* ctx, int kind, CAid* found) {
  if (ctx == nullptr || found == nullptr || kind < 0 || kind > kPiv) return DRXCARD_UNKNOWN_ERROR;
  const ListRow& row = kLists[kind];
  CString path;
  path.LoadString(row.key);
  RegKey key;
  if (!key.Open(path.Text())) return DRXCARD_UNKNOWN_ERROR;
  int32_t result = DRXCARD_UNKNOWN_ERROR;
  for (unsigned long n = 1; found->Empty(); ++n) {
    CString name;
    name.Format(kIdValueName, n);
    uint32_t type = 0;
    uint32_t size = 0;
    if (tlRegQueryValueEx(key.get(), name.Text(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
    if (type != REG_BINARY) continue;
    std::vector<uint8_t> aid(size);
    uint32_t got = size;
    if (tlRegQueryValueEx(key.get(), name.Text(), nullptr, &type, aid.data(), &got) != ERROR_SUCCESS || got > size)
      break;
    result = MySelectApplet(ctx, aid.data(), got, row.check);
    if (result == 0 || result == DRXCARD_CM_LOCKED) found->Copy(aid.data(), got);
  }
  return result;
}

int32_t GetACAAppletAidFromCCC(const DRXCARDContext* ctx, CAid* aca) {
  uint8_t aid[kMaxAid];
  uint32_t length = 0;
  // The shared reader caps the length byte of the F6 value at 16.
  if (ctx == nullptr || aca == nullptr || !CccAcaAid(ctx, aid, &length)) return DRXCARD_UNKNOWN_ERROR;
  aca->Copy(aid, length);
  return 0;
}

int32_t DetectV1orV2CardEdge(DRXCARDContext* ctx, const CAid& aca, uint32_t* edge) {
  int value = 1;
  int* outputs[kAcaOutputs] = {};
  outputs[kOutputEdge] = &value;
  if (aca.Empty() ||
      GetACAProperties(ctx, aca.Bytes(), aca.Length(), outputs, nullptr, nullptr, false) != 0) {
    *edge = kEdgeV1;
    return 0;
  }
  *edge = value != 0 ? kEdgeV2 : kEdgeV1;
  return 0;
}

}  // namespace tl::edge
