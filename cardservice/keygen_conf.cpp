// Where RSA keys can be generated and in which sizes: the software
// generator's limits, the card's limits and key-generation mode, and the
// card's limits remembered per card.
#include "card_call.h"
#include "card_op.h"
#include "frame.h"
#include "layer.h"
#include "softkey.h"

namespace tl::drxh {
namespace {

// Ids of the two values stored under the card's registry key. The tests read and write them as the
// literals 92 and 93.
constexpr uint32_t kIdMinKeySize = 92, kIdMaxKeySize = 93;
// Values of the where and mode fields in the record handed to callers, so they are part of the
// exported interface.
constexpr int32_t kOnCard = 20, kInSoftware = 10;

// A remembered key size: -1 (the card reports none) or a size an RSA key can
// have; anything else in the registry is not believed.
bool KeySizeInRange(uint32_t value) { return value == UINT32_MAX || (value >= 256 && value <= 16384); }

// Fills the record in stages, software limits first and then the card's. A field nothing answered
// for keeps its starting value: -1 for a size, 0 for where and mode. After a failure the record
// may therefore be partly filled.
int32_t KeyGenerationConf(uint32_t handle, DRXH_KEYGEN_CONF* conf) {
  if (conf == nullptr) return DRXH_BAD_PARAM;
  *conf = {-1, -1, -1, -1, 0, 0};
  // This result is returned only when there is no connection. With one, a missing software
  // generator just leaves its sizes at -1 and the call can still succeed.
  const int32_t software = GetKeyLenConf(&conf->softwareMin, &conf->softwareMax);
  const bool softwareKnown = conf->softwareMin != -1 && conf->softwareMax != -1;
  if (handle == DRXH_NO_CONNECTION) {
    if (softwareKnown) conf->where = conf->mode = kInSoftware;
    return software;
  }
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return rc;
  // One transaction is begun ahead of both module calls, the sizes and the mode.
  HeldTransaction t(handle, cnx);
  if (int32_t rc = t.Begin(); rc != 0) return rc;
  DRXCARDContext* dc = t.context();
  int32_t rc = CallWithEdgeRecovery(cnx, dc, [&](const DRXCARDFunc& m) {
    if (m.entries.DRXCARDGetCardProperties == nullptr) return DRXH_ERROR;
    return m.entries.DRXCARDGetCardProperties(dc, nullptr, nullptr, nullptr, nullptr, &conf->cardMin, &conf->cardMax);
  });
  if (rc != 0) return ModuleResult(rc);
  // Both limits must be known for the card to count as able to make keys; otherwise its mode is
  // not asked.
  if (conf->cardMin != -1 && conf->cardMax != -1) {
    conf->where = kOnCard;
    uint32_t mode = UINT32_MAX;
    rc = CallWithEdgeRecovery(cnx, dc, [&](const DRXCARDFunc& m) {
      if (m.entries.DRXCARDGetKeyGenerationMode == nullptr) return DRXH_ERROR;
      return m.entries.DRXCARDGetKeyGenerationMode(dc, &mode);
    });
    if (rc != 0) return ModuleResult(rc);
    // The module numbers its modes differently: its 1 becomes 20. A mode outside the conversion
    // table stays -1, while a converted 0 is reported as software.
    conf->mode = DRXCARDtoDRXHKey(static_cast<int32_t>(mode));
    if (conf->mode == 0) conf->mode = kInSoftware;
  } else if (softwareKnown) {
    conf->where = conf->mode = kInSoftware;
  }
  return DRXH_OK;
}

}  // namespace
}  // namespace tl::drxh

using namespace tl::drxh;

extern "C" {

DRXH_API int32_t DRXHGetKeyGenerationConf(DRXHCnxHandle handle, DRXH_KEYGEN_CONF* conf) {
  if (!L().ready) return DRXH_ERROR;
  return KeyGenerationConf(handle, conf);
}

DRXH_API int32_t DRXHGetKeyConfiguration(DRXHCnxHandle handle, int32_t* minSize, int32_t* maxSize) {
  if (!L().ready) return DRXH_ERROR;
  if (minSize == nullptr && maxSize == nullptr) return DRXH_BAD_PARAM;
  int32_t cnx = -1;
  if (int32_t rc = SearchCnx(handle, nullptr, &cnx); rc != 0) return rc;
  const std::string hex = CardKeyHex(cnx);
  // Without a card key nothing can be looked up or remembered: the call succeeds and the outputs
  // stay as the caller left them.
  if (hex.empty()) return DRXH_OK;
  int32_t* outputs[2] = {minSize, maxSize};
  const uint32_t ids[2] = {kIdMinKeySize, kIdMaxKeySize};
  bool missing[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    // An output the caller did not ask for is never marked missing, so it cannot cause a card
    // access by itself.
    if (outputs[i] == nullptr) continue;
    uint32_t value = 0;
    if (ReadDiscoveredDWordValue(hex.c_str(), ids[i], &value) == DRXH_OK && KeySizeInRange(value))
      *outputs[i] = static_cast<int32_t>(value);
    else
      missing[i] = true;
  }
  if (!missing[0] && !missing[1]) return DRXH_OK;
  DRXH_KEYGEN_CONF conf;
  if (int32_t rc = KeyGenerationConf(handle, &conf); rc != 0) return rc;
  const int32_t card[2] = {conf.cardMin, conf.cardMax};
  for (int i = 0; i < 2; ++i) {
    if (outputs[i] == nullptr) continue;
    // Only missing sizes are replaced, then each requested one is written back. With 7 and 2048
    // stored and a card reporting 1024 to 2048, the 7 gives way to 1024. A -1 is stored as
    // UINT32_MAX, which KeySizeInRange accepts, so such a card is not asked again. A failed write
    // does not fail the call.
    if (missing[i]) *outputs[i] = card[i];
    (void)WriteDiscoveredDWordValue(hex.c_str(), ids[i], static_cast<uint32_t>(*outputs[i]));
  }
  return DRXH_OK;
}

}  // extern "C"
