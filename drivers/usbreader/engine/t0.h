// Internal steps of the host-side T=0 procedure (Scisot0, Sct0man).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/slot.h"

namespace tl::usbreader {

// The command being run: the caller's command first, then the 5-byte header
// of a follow-up (GET RESPONSE or the command again with P3 from 6C xx).
const uint8_t* T0_Command(SLOT_INFO& slot);
size_t T0_CommandLength(SLOT_INFO& slot);
uint8_t T0_IssueCommandAndWaitForCompletion(SLOT_INFO& slot);
uint8_t T0_PhysicalExchange(SLOT_INFO& slot);
void SCISOT0_ProcessStatusBytes(SLOT_INFO& slot);

}  // namespace tl::usbreader
