// What the two sides of the attribute switch work on: the credential, the
// attribute, the applet that holds it and its credential tag.
#pragma once

#include <cstdint>

#include "opmodule.h"

namespace tl::op {

struct AttributeHolder {
  uint32_t credId;
  int32_t attribute;
  uint8_t aid[kMaxAid];
  uint32_t aidLength;
  uint8_t tag[kCredentialTagSize];
};

// The holder of an attribute (GetAppletAid with the access right) and its tag.
[[nodiscard]] inline int32_t FindAttributeHolder(DRXCARDContext* ctx, uint32_t credId, int32_t attribute,
                                                 int32_t accessRight, AttributeHolder* h) {
  *h = AttributeHolder{credId, attribute, {}, kMaxAid, {}};
  if (int32_t rc = GetAppletAid(ctx, credId, attribute, accessRight, h->aid, &h->aidLength); rc != 0) return rc;
  MakeCredentialTag(credId, static_cast<uint8_t>(attribute), h->tag);
  return 0;
}

}  // namespace tl::op
