// Card operations on the plain frame (no access right, no PIN): credential
// and container listings and properties, card identity data, challenges and
// external authentication, default certificate, card application and data
// model.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "frame.h"

namespace tl::drxh {
namespace {

// Starts an operation on the plain frame around one module call. The hooks before, absent and
// after keep their defaults; a function that needs one sets it on the returned object before
// RunCardOperation.
CardOperation Plain(ModuleCall call) {
  CardOperation op;
  op.frame = Frame::kPlain;
  op.call = std::move(call);
  return op;
}

// One plain module call: Field with the arguments after the context.
template <auto Field, typename... Args>
int32_t PlainCall(const char* name, uint32_t handle, Args... args) {
  if (!L().ready) return DRXH_ERROR;
  // The closure copies the arguments, pointers included, so the module writes straight into the
  // caller's memory. No pointer is tested for null here; a function that needs such a test makes
  // it before calling PlainCall.
  const CardOperation op =
      Plain([=](const DRXCARDFunc& m, DRXCARDContext* dc) { return Invoke<Field>(m, dc, args...); });
  return Traced(name, RunCardOperation(handle, op));
}

// Converts a value in place and skips a null pointer, so the after hooks can hand over optional
// outputs untested. The converters work on int32_t, hence the casts both ways.
void ToApi(int32_t (*convert)(int32_t), uint32_t* value) {
  if (value != nullptr) *value = static_cast<uint32_t>(convert(static_cast<int32_t>(*value)));
}
void ToApi(int32_t (*convert)(int32_t), int32_t* value) {
  if (value != nullptr) *value = convert(*value);
}

}  // namespace
}  // namespace tl::drxh

using namespace tl::drxh;

extern "C" {

// The family and type filters are translated to the module's numbering before the call, the
// returned arrays back to the API's after it. The ids are passed on as the module gives them.
DRXH_API int32_t DRXHListCredentials(DRXHCnxHandle handle, int32_t family, int32_t type, uint32_t* ids,
                                     int32_t* families, int32_t* types, uint32_t* count) {
  if (!L().ready) return DRXH_ERROR;
  if (count == nullptr) return Traced("DRXHListCredentials", DRXH_BAD_PARAM);
  // The room has to be saved now: count is both input and output, and the module overwrites it
  // with its own number.
  const uint32_t room = *count;
  const int32_t moduleFamily = DRXHtoDRXCARDFamily(family), moduleType = DRXHtoDRXCARDTypes(type);
  CardOperation op = Plain([=](const DRXCARDFunc& m, DRXCARDContext* dc) {
    // The module takes the types before the families.
    return Invoke<&ModuleEntries::DRXCARDEnumCredentials>(m, dc, moduleFamily, moduleType, ids, types, families,
                                                           count);
  });
  // Each array given comes back in the API's numbering, for the entries the
  // module reported and the caller has room for.
  op.after = [=](int32_t, DRXCARDContext*) {
    // With room for 4 and 7 reported, n is 4 and nothing past the caller's arrays is touched; with
    // 2 reported, n is 2 and the other entries are not converted.
    const uint32_t n = std::min(*count, room);
    // The null test sits in the loop condition, so an array that was not asked for ends its loop
    // before the first access.
    for (uint32_t i = 0; families != nullptr && i < n; ++i) families[i] = DRXCARDtoDRXHFamily(families[i]);
    for (uint32_t i = 0; types != nullptr && i < n; ++i) types[i] = DRXCARDtoDRXHTypes(types[i]);
    return DRXH_OK;
  };
  return Traced("DRXHListCredentials", RunCardOperation(handle, op));
}

DRXH_API int32_t DRXHListHalvernUsernames(DRXHCnxHandle handle, uint32_t* ids, uint32_t* count) {
  if (!L().ready) return DRXH_ERROR;
  if (count == nullptr) return Traced("DRXHListHalvernUsernames", DRXH_BAD_PARAM);
  CardOperation op = Plain([=](const DRXCARDFunc& m, DRXCARDContext* dc) {
    return Invoke<&ModuleEntries::DRXCARDEnumHalvernUsernames>(m, dc, ids, count);
  });
  // This entry is optional in a module. Without it the hook sets the count to 0 and returns true,
  // so the caller does not mistake its own old number for a result; with it the count is left to
  // the module call.
  op.absent = [count](const DRXCARDFunc& m) {
    if (m.entries.DRXCARDEnumHalvernUsernames != nullptr) return false;
    *count = 0;
    return true;
  };
  return Traced("DRXHListHalvernUsernames", RunCardOperation(handle, op));
}

// The record only carries five group pointers. They go to the module as five separate arguments,
// and the record itself is not passed.
DRXH_API int32_t DRXHGetCardUIDData(DRXHCnxHandle handle, DRXH_CARD_UID_DATA* record) {
  if (!L().ready) return DRXH_ERROR;
  if (record == nullptr) return Traced("DRXHGetCardUIDData", DRXH_BAD_PARAM);
  void* const* g = record->groups;
  return PlainCall<&ModuleEntries::DRXCARDGetCardUIDData>("DRXHGetCardUIDData", handle, g[0], g[1], g[2], g[3],
                                                          g[4]);
}

// The module returns services and rights as two parallel arrays, the API as one array of pairs.
// Two vectors take the module's answer and the after hook joins them index by index.
DRXH_API int32_t DRXHGetCredentialProperties(DRXHCnxHandle handle, uint32_t credentialId, int32_t* family,
                                             int32_t* type, DRXH_SERVICE_RIGHT* services, uint32_t* count,
                                             int32_t* state) {
  if (!L().ready) return DRXH_ERROR;
  // count is needed only together with services; without services it may be null here and is
  // passed on as it is.
  if (services != nullptr && count == nullptr) return Traced("DRXHGetCredentialProperties", DRXH_BAD_PARAM);
  const uint32_t room = services != nullptr ? *count : 0;
  std::vector<int32_t> moduleServices, moduleRights;
  if (services != nullptr) {
    // The vector size comes from the caller's count. A failed allocation becomes DRXH_NO_MEMORY
    // here, so that std::bad_alloc does not leave a function with C linkage.
    try {
      moduleServices.assign(room, 0);
      moduleRights.assign(room, 0);
    } catch (const std::bad_alloc&) {
      return Traced("DRXHGetCredentialProperties", DRXH_NO_MEMORY);
    }
  }
  int32_t* s = services != nullptr ? moduleServices.data() : nullptr;
  int32_t* r = services != nullptr ? moduleRights.data() : nullptr;
  CardOperation op = Plain([=](const DRXCARDFunc& m, DRXCARDContext* dc) {
    return Invoke<&ModuleEntries::DRXCARDGetCredentialProperties>(m, dc, credentialId, family, type, s, r, count,
                                                                   reinterpret_cast<uint32_t*>(state));
  });
  // The hook holds the vectors and parameters by reference, so it has to run inside the
  // RunCardOperation call below, while they are alive.
  op.after = [&](int32_t, DRXCARDContext*) {
    ToApi(DRXCARDtoDRXHFamily, family);
    ToApi(DRXCARDtoDRXHTypes, type);
    ToApi(DRXCARDtoDRXHState, state);
    if (services != nullptr) {
      // The vectors hold only room elements. If the caller has room for 3 and the module reports
      // 5, three pairs are copied and the hook leaves count at 5.
      const uint32_t n = std::min(*count, room);
      for (uint32_t i = 0; i < n; ++i)
        services[i] = {DRXCARDtoDRXHServices(moduleServices[i]), DRXCARDtoDRXHAccessRights(moduleRights[i])};
    }
    return DRXH_OK;
  };
  return Traced("DRXHGetCredentialProperties", RunCardOperation(handle, op));
}

DRXH_API int32_t DRXHGetStaticLabels(DRXHCnxHandle handle, int32_t type, void* labels, uint32_t* count) {
  if (!L().ready) return DRXH_ERROR;
  // The list below counts in int32_t, so a count above INT32_MAX would turn negative in the cast;
  // it is refused first.
  if (count == nullptr || *count > INT32_MAX) return Traced("DRXHGetStaticLabels", DRXH_BAD_PARAM);
  // labels is untyped in the API and must point to *count elements of DRXCARD_STATIC_LABEL. The
  // call captures this local list by reference, so the count the module leaves in it can be read
  // after the run.
  DRXCARD_STATIC_LABEL_LIST list{static_cast<DRXCARD_STATIC_LABEL*>(labels), static_cast<int32_t>(*count)};
  const int32_t moduleType = DRXHtoDRXCARDTypes(type);
  const CardOperation op = Plain([&](const DRXCARDFunc& m, DRXCARDContext* dc) {
    return Invoke<&ModuleEntries::DRXCARDGetStaticLabels>(m, dc, moduleType, &list, 0u);
  });
  // The code is kept instead of going straight to Traced because two outcomes carry a number.
  // After other failures, or with a negative list.count, the caller's count keeps its old value.
  const int32_t rc = RunCardOperation(handle, op);
  // The number of labels, also the number needed when the room was short.
  if ((rc == DRXH_OK || rc == DRXH_INSUFFICIENT_BUFFER) && list.count >= 0) *count = static_cast<uint32_t>(list.count);
  return Traced("DRXHGetStaticLabels", rc);
}

DRXH_API int32_t DRXHGetCardManagerState(DRXHCnxHandle handle, uint32_t* state) {
  if (!L().ready) return DRXH_ERROR;
  CardOperation op = Plain([=](const DRXCARDFunc& m, DRXCARDContext* dc) {
    return Invoke<&ModuleEntries::DRXCARDGetCardManagerState>(m, dc, state);
  });
  op.storeOnSuccessOnly = true;
  op.after = [state](int32_t, DRXCARDContext*) {
    ToApi(DRXCARDtoDRXHCardManagerState, state);
    return DRXH_OK;
  };
  return Traced("DRXHGetCardManagerState", RunCardOperation(handle, op));
}

// Family, type and tag type are enumerations and are translated after the call; the other outputs
// reach the caller as the module wrote them. A null among the three is skipped by ToApi.
DRXH_API int32_t DRXHGetContainerProperties(DRXHCnxHandle handle, uint32_t* family, uint32_t* type,
                                            uint32_t* ruleIds, uint32_t* sizes, uint8_t* version,
                                            uint32_t* versionLength, uint32_t* keySize, uint32_t* counter,
                                            uint32_t* tagType) {
  if (!L().ready) return DRXH_ERROR;
  CardOperation op = Plain([=](const DRXCARDFunc& m, DRXCARDContext* dc) {
    return Invoke<&ModuleEntries::DRXCARDGetContainerProperties>(m, dc, family, type, ruleIds, sizes, version,
                                                                  versionLength, keySize, counter, tagType);
  });
  op.after = [=](int32_t, DRXCARDContext*) {
    ToApi(DRXCARDtoDRXHTagType, tagType);
    ToApi(DRXCARDtoDRXHFamily, family);
    ToApi(DRXCARDtoDRXHTypes, type);
    return DRXH_OK;
  };
  return Traced("DRXHGetContainerProperties", RunCardOperation(handle, op));
}

// The record is used as a DRXCARD_CONTAINER_PROPERTIES, so the caller must provide at least that
// many writable bytes. The same three values are translated as in DRXHGetContainerProperties, here
// inside the record.
DRXH_API int32_t DRXHGetContainerPropertiesEx(DRXHCnxHandle handle, void* record) {
  // This test comes before the one for ready, because the preset already writes to the record.
  if (record == nullptr) return Traced("DRXHGetContainerPropertiesEx", DRXH_BAD_PARAM);
  auto* p = static_cast<DRXCARD_CONTAINER_PROPERTIES*>(record);
  // The preset the module expects: every word 0xFFFFFFFF, the byte fields
  // cleared, the capacities of the version and the two identifiers.
  std::memset(p, 0xFF, sizeof *p);
  // The byte arrays are cleared after the 0xFF fill, which covers them too; in the other order
  // they would end up as 0xFF.
  std::memset(p->version, 0, sizeof p->version);
  std::memset(p->ruleHolderId, 0, sizeof p->ruleHolderId);
  std::memset(p->containerId, 0, sizeof p->containerId);
  p->versionLength = sizeof p->version;
  p->ruleHolderIdLength = sizeof p->ruleHolderId;
  p->containerIdLength = sizeof p->containerId;
  // The preset is already done here, so a caller that gets DRXH_ERROR finds its record
  // overwritten.
  if (!L().ready) return DRXH_ERROR;
  CardOperation op = Plain([=](const DRXCARDFunc& m, DRXCARDContext* dc) {
    return Invoke<&ModuleEntries::DRXCARDGetContainerPropertiesEx>(m, dc, p);
  });
  // A field still at its preset 0xFFFFFFFF reaches the converter as -1.
  op.after = [p](int32_t, DRXCARDContext*) {
    ToApi(DRXCARDtoDRXHFamily, &p->family);
    ToApi(DRXCARDtoDRXHTypes, &p->credentialType);
    ToApi(DRXCARDtoDRXHTagType, &p->bufferKind);
    return DRXH_OK;
  };
  return Traced("DRXHGetContainerPropertiesEx", RunCardOperation(handle, op));
}

DRXH_API int32_t DRXHGetPinContainerProperties(DRXHCnxHandle handle, uint32_t reserved1, uint32_t reserved2,
                                               uint32_t* record) {
  if (!L().ready) return DRXH_ERROR;
  CardOperation op = Plain([=](const DRXCARDFunc& m, DRXCARDContext* dc) {
    return Invoke<&ModuleEntries::DRXCARDGetPinContainerProperties>(m, dc, reserved1, reserved2, record);
  });
  op.before = Requires<&ModuleEntries::DRXCARDGetPinContainerProperties>(DRXH_UNKNOWN_CARD);
  return Traced("DRXHGetPinContainerProperties", RunCardOperation(handle, op));
}

DRXH_API int32_t DRXHGetContainerCertificate(DRXHCnxHandle handle, uint8_t* out, uint32_t* length) {
  return PlainCall<&ModuleEntries::DRXCARDGetContainerCertificate>("DRXHGetContainerCertificate", handle, out,
                                                                   length);
}

DRXH_API int32_t DRXHGetCurrentContainer(DRXHCnxHandle handle, uint8_t* out, uint32_t* length) {
  return PlainCall<&ModuleEntries::DRXCARDGetCurrentContainer>("DRXHGetCurrentContainer", handle, out, length);
}

// entries is untyped in the API and must be an array of DRXCARD_CONTAINER_ENTRY. Nothing is
// translated afterwards, so the entries carry the module's own values.
DRXH_API int32_t DRXHGetContainerList(DRXHCnxHandle handle, void* entries, uint32_t* count) {
  return PlainCall<&ModuleEntries::DRXCARDGetContainerList>("DRXHGetContainerList", handle,
                                                            static_cast<DRXCARD_CONTAINER_ENTRY*>(entries), count);
}

DRXH_API int32_t DRXHExternalAuth(DRXHCnxHandle handle, uint32_t word, int32_t method, const uint8_t* key,
                                  uint32_t keyLength) {
  // PlainCall tests ready again. The test here makes DRXH_ERROR win over DRXH_BAD_PARAM when the
  // layer is not set up and the key is null.
  if (!L().ready) return DRXH_ERROR;
  if (key == nullptr) return Traced("DRXHExternalAuth", DRXH_BAD_PARAM);
  return PlainCall<&ModuleEntries::DRXCARDExternalAuth>("DRXHExternalAuth", handle, word, DRXHtoDRXCARDAuth(method),
                                                        key, keyLength);
}

DRXH_API int32_t DRXHAuthCheckCode(DRXHCnxHandle handle, uint32_t word, int32_t method, const uint8_t* cryptogram,
                                   uint32_t length) {
  if (!L().ready) return DRXH_ERROR;
  if (cryptogram == nullptr) return Traced("DRXHAuthCheckCode", DRXH_BAD_PARAM);
  return PlainCall<&ModuleEntries::DRXCARDAuthCheckCode>("DRXHAuthCheckCode", handle, word,
                                                         DRXHtoDRXCARDAuth(method), cryptogram, length);
}

DRXH_API int32_t DRXHGetChallenge(DRXHCnxHandle handle, uint32_t word, uint8_t* out, uint32_t* length) {
  return PlainCall<&ModuleEntries::DRXCARDGetChallenge>("DRXHGetChallenge", handle, word, out, length);
}

DRXH_API int32_t DRXHUpdateCardVersion(DRXHCnxHandle handle, uint32_t value1, uint32_t value2) {
  return PlainCall<&ModuleEntries::DRXCARDUpdateCardVersion>("DRXHUpdateCardVersion", handle, value1, value2);
}

DRXH_API int32_t DRXHGetDemographicAppletList(DRXHCnxHandle handle, void* list, uint32_t* count) {
  if (!L().ready) return DRXH_ERROR;
  // The absent hook writes through count, so it must not be null; list is passed on as given.
  if (count == nullptr) return Traced("DRXHGetDemographicAppletList", DRXH_BAD_PARAM);
  CardOperation op = Plain([=](const DRXCARDFunc& m, DRXCARDContext* dc) {
    return Invoke<&ModuleEntries::DRXCARDGetDemographicAppletList>(m, dc, list, count);
  });
  // As in DRXHListHalvernUsernames, a module without the entry yields a count of 0.
  op.absent = [count](const DRXCARDFunc& m) {
    if (m.entries.DRXCARDGetDemographicAppletList != nullptr) return false;
    *count = 0;
    return true;
  };
  return Traced("DRXHGetDemographicAppletList", RunCardOperation(handle, op));
}

DRXH_API int32_t DRXHGetDefaultCertCredential(DRXHCnxHandle handle, uint32_t* credentialId) {
  if (!L().ready) return DRXH_ERROR;
  if (credentialId == nullptr) return Traced("DRXHGetDefaultCertCredential", DRXH_BAD_PARAM);
  return PlainCall<&ModuleEntries::DRXCARDGetDefaultCertCredential>("DRXHGetDefaultCertCredential", handle,
                                                                    credentialId);
}

DRXH_API int32_t DRXHGetDisableDefaultCertificate(DRXHCnxHandle handle, uint32_t* flag) {
  if (!L().ready) return DRXH_ERROR;
  if (flag == nullptr) return Traced("DRXHGetDisableDefaultCertificate", DRXH_BAD_PARAM);
  return PlainCall<&ModuleEntries::DRXCARDGetDisableDefaultCertificate>("DRXHGetDisableDefaultCertificate", handle,
                                                                        flag);
}

DRXH_API int32_t DRXHSetDisableDefaultCertificate(DRXHCnxHandle handle, uint32_t flag) {
  return PlainCall<&ModuleEntries::DRXCARDSetDisableDefaultCertificate>("DRXHSetDisableDefaultCertificate", handle,
                                                                        flag);
}

// There is no argument after the context, so the pack in PlainCall is empty and Invoke gets just
// the module and the context.
DRXH_API int32_t DRXHCleanPIVRegistry(DRXHCnxHandle handle) {
  return PlainCall<&ModuleEntries::DRXCARDCleanPIVRegistry>("DRXHCleanPIVRegistry", handle);
}

DRXH_API int32_t DRXHGetCardProfileUID(DRXHCnxHandle handle, uint8_t* out, uint32_t* length) {
  return PlainCall<&ModuleEntries::DRXCARDGetCardProfileUID>("DRXHGetCardProfileUID", handle, out, length);
}

DRXH_API int32_t DRXHSelectCardApplication(DRXHCnxHandle handle, const uint8_t* aid, uint32_t aidLength,
                                           uint8_t* answer, uint32_t* answerLength) {
  if (!L().ready) return DRXH_ERROR;
  // The AID and its length go in by value of pointer and number; answerLength is a pointer, so the
  // module can report a length through it.
  CardOperation op = Plain([=](const DRXCARDFunc& m, DRXCARDContext* dc) {
    return Invoke<&ModuleEntries::DRXCARDSelectCardApplication>(m, dc, aid, aidLength, answer, answerLength);
  });
  op.before = Requires<&ModuleEntries::DRXCARDSelectCardApplication>(DRXH_NOT_IMPLEMENTED);
  op.storeOnSuccessOnly = true;
  return Traced("DRXHSelectCardApplication", RunCardOperation(handle, op));
}

DRXH_API int32_t DRXHGetDataModel(DRXHCnxHandle handle, char* out, uint32_t* length) {
  return PlainCall<&ModuleEntries::DRXCARDGetDataModel>("DRXHGetDataModel", handle, out, length);
}

}  // extern "C"
