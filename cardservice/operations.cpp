// Card operations on the authorising frame (access right of the action, PIN
// when the right needs it) and the tag translation on the retry frame:
// credential deletion, card clearing, attribute read and update, the data
// container's tags and values, static buffers, RSA private-key operations
// and the PIV data objects and keys.
#include <cstring>

#include "frame.h"

namespace tl::drxh {
namespace {

// Turns exported card calls into CardOperation descriptions and hands them to RunCardOperation, so
// no function here talks to the card outside the call it describes. A description names the frame,
// the action, credential and default right to authorise, and a lambda that invokes one module
// entry point; optional hooks deal with a missing entry point or with the work after the call.
// Every exported call returns DRXH_ERROR untraced while L().ready is false, and passes its later
// results through Traced. The lambdas capture the caller's pointers, not the data behind them, so
// the buffers must outlive the run.
constexpr int32_t kAttrWeakPin = 212;
constexpr int32_t kAttrMinPinLength = 214;

// Fills in what the authorising frame needs. The hooks, the PIN usage and the container flag keep
// their defaults, and callers set them on the returned object before running it.
CardOperation Authorised(uint32_t action, uint32_t credential, int32_t defaultRight, ModuleCall call) {
  CardOperation op;
  op.frame = Frame::kAuthorising;
  op.action = action;
  op.credential = credential;
  op.defaultRight = defaultRight;
  // The callable is taken by value and moved, which spares a second copy of its captures.
  op.call = std::move(call);
  return op;
}

// A container-data member: the login data goes when no PIN is cached.
CardOperation ContainerData(uint32_t action, ModuleCall call) {
  // These members address data by tag and have no credential id, so the right is looked up on the
  // current container and is free by default.
  CardOperation op = Authorised(action, kCurrentContainer, kRightFree, std::move(call));
  op.containerData = true;
  return op;
}

// The three RSA private-key members: action 8 on the credential, PIN by
// default, the usage of the PIN cache per member.
template <auto Field>
int32_t PrivateKeyOperation(const char* name, uint32_t handle, int32_t usage, uint32_t id, const uint8_t* data,
                            uint32_t dataLength, uint8_t* out, uint32_t* outLength) {
  if (!L().ready) return DRXH_ERROR;
  // A null out is let through to the module together with outLength; just the input and the length
  // pointer are required here.
  if (data == nullptr || dataLength == 0 || outLength == nullptr) return Traced(name, DRXH_BAD_PARAM);
  // Field is a template argument, so the entry point is fixed at compile time and the lambda
  // captures nothing but the arguments.
  CardOperation op = Authorised(kActionPrivateKey, id, kRightPin, [=](const DRXCARDFunc& m, DRXCARDContext* dc) {
    return Invoke<Field>(m, dc, id, data, dataLength, out, outLength);
  });
  // Signing and decryption pass different usages, which keeps them apart for the PIN cache.
  op.usage = usage;
  return Traced(name, RunCardOperation(handle, op));
}

// The PIV key members: the action on algorithm × 256 + key reference, no
// PIN by default; a module without the entry point: DRXH_NOT_IMPLEMENTED.
template <auto Field>
int32_t PivKeyOperation(const char* name, uint32_t handle, uint32_t action, uint8_t algorithm, uint8_t keyReference,
                        const uint8_t* data, uint32_t dataLength, uint8_t* out, uint32_t* outLength) {
  if (!L().ready) return DRXH_ERROR;
  // Packs both bytes into one credential number without collisions: algorithm 7 with key reference
  // 0x9A gives 7 × 256 + 154 = 1946, or 0x079A. The largest value is 65535. The module still
  // receives the two bytes separately.
  const uint32_t key = static_cast<uint32_t>(algorithm) * 256 + keyReference;
  CardOperation op = Authorised(action, key, kRightFree, [=](const DRXCARDFunc& m, DRXCARDContext* dc) {
    return Invoke<Field>(m, dc, algorithm, keyReference, data, dataLength, out, outLength);
  });
  // Set as the before hook, so a module lacking the entry point is answered with this code and not
  // through the call itself.
  op.before = Requires<Field>(DRXH_NOT_IMPLEMENTED);
  return Traced(name, RunCardOperation(handle, op));
}

}  // namespace
}  // namespace tl::drxh

using namespace tl::drxh;

extern "C" {

DRXH_API int32_t DRXHDeleteCredential(DRXHCnxHandle handle, uint32_t credentialId) {
  if (!L().ready) return DRXH_ERROR;
  // This value stands for the current container in the authorisation, so it cannot name a
  // credential to delete.
  if (credentialId == kCurrentContainer) return Traced("DRXHDeleteCredential", DRXH_BAD_PARAM);
  CardOperation op =
      Authorised(kActionDelete, credentialId, kRightFree, [=](const DRXCARDFunc& m, DRXCARDContext* dc) {
        return Invoke<&ModuleEntries::DRXCARDCredentialDelete>(m, dc, credentialId);
      });
  // Runs as the after hook, so that the change of content is recorded once the module has deleted
  // the credential.
  op.after = MarkModified;
  return Traced("DRXHDeleteCredential", RunCardOperation(handle, op));
}

DRXH_API int32_t DRXHDeleteCredentialList(DRXHCnxHandle handle, int32_t family, const uint32_t* list,
                                          uint32_t count) {
  if (!L().ready) return DRXH_ERROR;
  if (list == nullptr || count == 0) return Traced("DRXHDeleteCredentialList", DRXH_BAD_PARAM);
  // Translated once, outside the lambda, because the module has its own family numbering.
  const int32_t moduleFamily = DRXHtoDRXCARDFamily(family);
  // The whole list is authorised once, against the current container; the ids in it are not
  // checked one by one against their own rights.
  CardOperation op =
      Authorised(kActionDelete, kCurrentContainer, kRightFree, [=](const DRXCARDFunc& m, DRXCARDContext* dc) {
        return Invoke<&ModuleEntries::DRXCARDDeleteCredentialList>(m, dc, moduleFamily, list, count);
      });
  op.after = MarkModified;
  return Traced("DRXHDeleteCredentialList", RunCardOperation(handle, op));
}

DRXH_API int32_t DRXHClearCard(DRXHCnxHandle handle) {
  if (!L().ready) return DRXH_ERROR;
  // Clearing asks for the PIN by default, unlike the deletions above, whose default right is free.
  CardOperation op =
      Authorised(kActionClearCard, kCurrentContainer, kRightPin, [](const DRXCARDFunc& m, DRXCARDContext* dc) {
        return Invoke<&ModuleEntries::DRXCARDClearCard>(m, dc);
      });
  // The hook needs both numbers: the flush goes by the caller's handle, while the two calls after
  // it use the connection index they are given. A failed flush is ignored and does not stop the
  // rest.
  op.after = [handle](int32_t cnx, DRXCARDContext*) {
    (void)Drivers().flush(static_cast<int32_t>(handle), 0);
    const int32_t rc = CardContentModified(cnx);
    // The discovered PIN policies are dropped once the content change has been recorded; if
    // recording fails, they stay and its code is returned.
    if (rc == DRXH_OK) (void)DeleteDiscoveredPINPoliciesValues(cnx);
    return rc;
  };
  return Traced("DRXHClearCard", RunCardOperation(handle, op));
}

DRXH_API int32_t DRXHCredentialAttrRead(DRXHCnxHandle handle, uint32_t credentialId, int32_t attribute,
                                        uint8_t* buffer, uint32_t* length) {
  if (!L().ready) return DRXH_ERROR;
  // The length is required, but a null buffer is passed on for the module to judge.
  if (length == nullptr) return Traced("DRXHCredentialAttrRead", DRXH_BAD_PARAM);
  // The module has its own attribute numbers, so the caller's number must not reach it
  // untranslated.
  const int32_t moduleAttribute = DRXHtoDRXCARDAttributes(attribute);
  CardOperation op =
      Authorised(kActionRead, credentialId, kRightFree, [=](const DRXCARDFunc& m, DRXCARDContext* dc) {
        return Invoke<&ModuleEntries::DRXCARDDataTypeRead>(m, dc, credentialId, moduleAttribute, buffer, length);
      });
  return Traced("DRXHCredentialAttrRead", RunCardOperation(handle, op));
}

DRXH_API int32_t DRXHHalvernUsernameRead(DRXHCnxHandle handle, uint32_t entryId, int32_t attribute,
                                         uint8_t* buffer, uint32_t* length) {
  if (!L().ready) return DRXH_ERROR;
  if (length == nullptr) return Traced("DRXHHalvernUsernameRead", DRXH_BAD_PARAM);
  const int32_t moduleAttribute = DRXHtoDRXCARDAttributes(attribute);
  CardOperation op = Authorised(kActionRead, entryId, kRightFree, [=](const DRXCARDFunc& m, DRXCARDContext* dc) {
    return Invoke<&ModuleEntries::DRXCARDHalvernUsernameRead>(m, dc, entryId, moduleAttribute, buffer, length);
  });
  // Makes a missing entry point count as an empty result instead of DRXH_NOT_IMPLEMENTED. It
  // returns false when the entry exists, leaving the length alone. Writing through length needs no
  // check, since null was refused above.
  op.absent = [length](const DRXCARDFunc& m) {
    if (m.entries.DRXCARDHalvernUsernameRead != nullptr) return false;
    *length = 0;
    return true;
  };
  return Traced("DRXHHalvernUsernameRead", RunCardOperation(handle, op));
}

DRXH_API int32_t DRXHCredentialAttrUpdate(DRXHCnxHandle handle, uint32_t credentialId, int32_t attribute,
                                          int32_t accessRight, const uint8_t* data, uint32_t length) {
  if (!L().ready) return DRXH_ERROR;
  const int32_t moduleAttribute = DRXHtoDRXCARDAttributes(attribute);
  // The module takes the right as a single byte, so the translated value is narrowed here.
  const auto moduleRight = static_cast<uint8_t>(DRXHtoDRXCARDAccessRights(accessRight));
  CardOperation op =
      Authorised(kActionUpdate, credentialId, kRightFree, [=](const DRXCARDFunc& m, DRXCARDContext* dc) {
        return Invoke<&ModuleEntries::DRXCARDDataTypeUpdate>(m, dc, credentialId, moduleAttribute, moduleRight,
                                                              data, length);
      });
  // Captures the caller's attribute and not the translated one, because the constants compared
  // below are in the caller's numbering.
  op.after = [attribute](int32_t cnx, DRXCARDContext*) {
    // The range is inclusive, 212 to 214, so 213 drops the discovered PIN policies too, while 211
    // and 215 leave them. This happens before the content change is recorded, and its result does
    // not affect the returned code.
    if (attribute >= kAttrWeakPin && attribute <= kAttrMinPinLength) (void)DeleteDiscoveredPINPoliciesValues(cnx);
    return CardContentModified(cnx);
  };
  return Traced("DRXHCredentialAttrUpdate", RunCardOperation(handle, op));
}

DRXH_API int32_t DRXHDataCreate(DRXHCnxHandle handle, uint8_t tag, const uint8_t* data, uint32_t length) {
  if (!L().ready) return DRXH_ERROR;
  // Data and length go to the module unchecked. The operation can be const because no hook is
  // added after it is built.
  const CardOperation op = ContainerData(kActionCreate, [=](const DRXCARDFunc& m, DRXCARDContext* dc) {
    return Invoke<&ModuleEntries::DRXCARDDataCreate>(m, dc, tag, data, length);
  });
  return Traced("DRXHDataCreate", RunCardOperation(handle, op));
}

DRXH_API int32_t DRXHDataDelete(DRXHCnxHandle handle, uint8_t tag) {
  if (!L().ready) return DRXH_ERROR;
  // Uses the same action as credential deletion, but on the current container, so the right
  // consulted is the container's.
  const CardOperation op = ContainerData(kActionDelete, [=](const DRXCARDFunc& m, DRXCARDContext* dc) {
    return Invoke<&ModuleEntries::DRXCARDDataDelete>(m, dc, tag);
  });
  return Traced("DRXHDataDelete", RunCardOperation(handle, op));
}

DRXH_API int32_t DRXHReadTagList(DRXHCnxHandle handle, uint8_t* tags, uint32_t* count) {
  if (!L().ready) return DRXH_ERROR;
  // The tag list has an action of its own, so it can carry a different right from reading a value.
  const CardOperation op = ContainerData(kActionTagList, [=](const DRXCARDFunc& m, DRXCARDContext* dc) {
    return Invoke<&ModuleEntries::DRXCARDReadTagList>(m, dc, tags, count);
  });
  return Traced("DRXHReadTagList", RunCardOperation(handle, op));
}

DRXH_API int32_t DRXHReadValue(DRXHCnxHandle handle, uint8_t tag, uint8_t* out, uint32_t* length) {
  if (!L().ready) return DRXH_ERROR;
  // The tag is not part of the authorisation: reading any tag asks for the container's read right.
  const CardOperation op = ContainerData(kActionRead, [=](const DRXCARDFunc& m, DRXCARDContext* dc) {
    return Invoke<&ModuleEntries::DRXCARDReadValue>(m, dc, tag, out, length);
  });
  return Traced("DRXHReadValue", RunCardOperation(handle, op));
}

DRXH_API int32_t DRXHUpdateValue(DRXHCnxHandle handle, uint8_t tag, const uint8_t* data, uint32_t length) {
  if (!L().ready) return DRXH_ERROR;
  // Null is refused even when the length is 0, so an empty value still needs a valid pointer.
  if (data == nullptr) return Traced("DRXHUpdateValue", DRXH_BAD_PARAM);
  const CardOperation op = ContainerData(kActionUpdate, [=](const DRXCARDFunc& m, DRXCARDContext* dc) {
    return Invoke<&ModuleEntries::DRXCARDUpdateValue>(m, dc, tag, data, length);
  });
  return Traced("DRXHUpdateValue", RunCardOperation(handle, op));
}

DRXH_API int32_t DRXHGetStaticBuffer(DRXHCnxHandle handle, uint8_t* tags, uint32_t* tagLength, uint8_t* values,
                                     uint32_t* valueLength) {
  if (!L().ready) return DRXH_ERROR;
  CardOperation op = ContainerData(kActionRead, [=](const DRXCARDFunc& m, DRXCARDContext* dc) {
    return Invoke<&ModuleEntries::DRXCARDGetStaticBuffer>(m, dc, tags, tagLength, values, valueLength);
  });
  // Static buffers are optional in a module, and a caller can tell their absence from a failed
  // read by this code.
  op.before = Requires<&ModuleEntries::DRXCARDGetStaticBuffer>(DRXH_NOT_IMPLEMENTED);
  return Traced("DRXHGetStaticBuffer", RunCardOperation(handle, op));
}

DRXH_API int32_t DRXHSetStaticBuffer(DRXHCnxHandle handle, const uint8_t* tags, uint32_t tagLength,
                                     const uint8_t* values, uint32_t valueLength) {
  if (!L().ready) return DRXH_ERROR;
  // Both lengths are plain inputs here, whereas the getter takes pointers to them, so nothing is
  // reported back through the arguments.
  CardOperation op = ContainerData(kActionUpdate, [=](const DRXCARDFunc& m, DRXCARDContext* dc) {
    return Invoke<&ModuleEntries::DRXCARDSetStaticBuffer>(m, dc, tags, tagLength, values, valueLength);
  });
  op.before = Requires<&ModuleEntries::DRXCARDSetStaticBuffer>(DRXH_NOT_IMPLEMENTED);
  return Traced("DRXHSetStaticBuffer", RunCardOperation(handle, op));
}

DRXH_API int32_t DRXHCheckDataPresence(DRXHCnxHandle handle, uint8_t tag, uint32_t* present, uint32_t* cached) {
  if (!L().ready) return DRXH_ERROR;
  CardOperation op = ContainerData(kActionRead, [=](const DRXCARDFunc& m, DRXCARDContext* dc) {
    return Invoke<&ModuleEntries::DRXCARDCheckDataPresence>(m, dc, tag, present, cached);
  });
  // A module that cannot check presence is treated as reporting the data absent, not as an error.
  // Unlike the username read, no earlier test refuses a null pointer, so the hook checks present
  // itself.
  op.absent = [present](const DRXCARDFunc& m) {
    if (m.entries.DRXCARDCheckDataPresence != nullptr) return false;
    if (present != nullptr) *present = 0;
    return true;
  };
  return Traced("DRXHCheckDataPresence", RunCardOperation(handle, op));
}

DRXH_API int32_t DRXHRSAPrivateSign(DRXHCnxHandle handle, uint32_t credentialId, const uint8_t* data,
                                    uint32_t dataLength, uint8_t* out, uint32_t* outLength) {
  // Readiness and arguments are checked inside the shared template, so this wrapper must not be
  // given work that runs ahead of it.
  return PrivateKeyOperation<&ModuleEntries::DRXCARDRSAPrivateSign>("DRXHRSAPrivateSign", handle, kUsageSignature,
                                                                    credentialId, data, dataLength, out, outLength);
}

DRXH_API int32_t DRXHRSAPrivateDecrypt(DRXHCnxHandle handle, uint32_t credentialId, const uint8_t* data,
                                       uint32_t dataLength, uint8_t* out, uint32_t* outLength) {
  // The decryption usage is what sets this apart from the signing calls in the PIN handling;
  // action and default right are the same.
  return PrivateKeyOperation<&ModuleEntries::DRXCARDRSAPrivateDecrypt>(
      "DRXHRSAPrivateDecrypt", handle, kUsageDecryption, credentialId, data, dataLength, out, outLength);
}

DRXH_API int32_t DRXHRSARawPrivateSign(DRXHCnxHandle handle, uint32_t credentialId, const uint8_t* data,
                                       uint32_t dataLength, uint8_t* out, uint32_t* outLength) {
  // Shares the signature usage with DRXHRSAPrivateSign; the two differ in the module entry point
  // and the traced name.
  return PrivateKeyOperation<&ModuleEntries::DRXCARDRSARawPrivateSign>(
      "DRXHRSARawPrivateSign", handle, kUsageSignature, credentialId, data, dataLength, out, outLength);
}

DRXH_API int32_t DRXHPivGetData(DRXHCnxHandle handle, const uint8_t* tag, uint32_t tagLength, uint8_t* out,
                                uint32_t* outLength) {
  if (!L().ready) return DRXH_ERROR;
  // The tag is a byte string with a length, not the one-byte tag of the container members. Built
  // with Authorised directly, so containerData keeps its default.
  CardOperation op =
      Authorised(kActionRead, kCurrentContainer, kRightFree, [=](const DRXCARDFunc& m, DRXCARDContext* dc) {
        return Invoke<&ModuleEntries::DRXCARDPIVGetData>(m, dc, tag, tagLength, out, outLength);
      });
  op.before = Requires<&ModuleEntries::DRXCARDPIVGetData>(DRXH_NOT_IMPLEMENTED);
  return Traced("DRXHPivGetData", RunCardOperation(handle, op));
}

DRXH_API int32_t DRXHPivPutData(DRXHCnxHandle handle, const uint8_t* tag, uint32_t tagLength, const uint8_t* data,
                                uint32_t dataLength) {
  if (!L().ready) return DRXH_ERROR;
  // Needs the update right of the current container, where the matching read needs the read right.
  CardOperation op =
      Authorised(kActionUpdate, kCurrentContainer, kRightFree, [=](const DRXCARDFunc& m, DRXCARDContext* dc) {
        return Invoke<&ModuleEntries::DRXCARDPIVPutData>(m, dc, tag, tagLength, data, dataLength);
      });
  op.before = Requires<&ModuleEntries::DRXCARDPIVPutData>(DRXH_NOT_IMPLEMENTED);
  return Traced("DRXHPivPutData", RunCardOperation(handle, op));
}

DRXH_API int32_t DRXHGeneralAuthenticate(DRXHCnxHandle handle, uint8_t algorithm, uint8_t keyReference,
                                         const uint8_t* data, uint32_t dataLength, uint8_t* out,
                                         uint32_t* outLength) {
  // The action is separate from key generation, so using a key and replacing it can be given
  // different rights for the same algorithm and reference.
  return PivKeyOperation<&ModuleEntries::DRXCARDGeneralAuthenticate>(
      "DRXHGeneralAuthenticate", handle, kActionGeneralAuthenticate, algorithm, keyReference, data, dataLength, out,
      outLength);
}

DRXH_API int32_t DRXHPIVGenerateKey(DRXHCnxHandle handle, uint8_t algorithm, uint8_t keyReference,
                                    const uint8_t* parameters, uint32_t parametersLength, uint8_t* out,
                                    uint32_t* outLength) {
  // The generation parameters travel as the template's data argument, and out receives what the
  // module returns.
  return PivKeyOperation<&ModuleEntries::DRXCARDPIVGenerateKey>("DRXHPIVGenerateKey", handle, kActionGenerateKey,
                                                                algorithm, keyReference, parameters,
                                                                parametersLength, out, outLength);
}

DRXH_API int32_t DRXHGetTagFromAID(DRXHCnxHandle handle, const uint8_t* aid, uint32_t aidLength, int32_t attribute,
                                   uint8_t* tag, uint32_t* length) {
  if (!L().ready) return DRXH_ERROR;
  CardOperation op;
  // Translating an AID needs no access right, so the operation is built by hand: action,
  // credential and default right stay unset.
  op.frame = Frame::kRetry;
  // Set directly because ContainerData would also select the authorising frame.
  op.containerData = true;
  op.before = Requires<&ModuleEntries::DRXCARDGetTagFromAID>(DRXH_NOT_IMPLEMENTED);
  // The attribute is handed over as the caller gave it, without the translation used for
  // credential attributes.
  op.call = [=](const DRXCARDFunc& m, DRXCARDContext* dc) {
    return Invoke<&ModuleEntries::DRXCARDGetTagFromAID>(m, dc, aid, aidLength, attribute, tag, length);
  };
  return Traced("DRXHGetTagFromAID", RunCardOperation(handle, op));
}

}  // extern "C"
