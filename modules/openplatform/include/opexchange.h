// The card exchange shared by the Open Platform and PIV card modules: one
// path to the card, the drxcom and access-rule maps, card removal.
//
// SendApdu here is one drxcomCardTransmit, mapped, and nothing more: no
// status word is looked at, nothing is retried, no GET RESPONSE is sent and
// no applet is selected again (unlike tl::gsc::SendApdu, which selects again
// after 6D 00). Callers read the status word from the answer's last two bytes.
//
// DRXCARDCardRemoval (drxcard.h) is defined in this library: it drops the
// login-data, then the card-data items of the card and looks both handles up
// again; it sends nothing to the card.
#pragma once

#include <cstdint>

#include "drxcard.h"
#include "gscv2access.h"
#include "gscv2core.h"

namespace tl::op {

// One command on the context's card. answerLength: room in, bytes received
// (status word included) out. DRXCARD_BADPARAM for a null argument, else
// DRXCOMGetReturnCode of the transmit.
[[nodiscard]] int32_t SendApdu(DRXCARDContext* ctx, const uint8_t* command, uint32_t length, uint8_t* answer,
                               uint32_t* answerLength);

// drxcom code -> DRXCARD_* code; applet access-rule code -> access right.
using tl::gsc::AppletToDRXCARD_AR;
using tl::gsc::DRXCOMGetReturnCode;

}  // namespace tl::op
