// Internal steps of the T=1 engine shared by Sct1man (both profiles),
// Scisot1 (ISO profile) and Scemvt1 (EMV profile).
#pragma once

#include <cstdint>

#include "engine/slot.h"

namespace tl::usbreader {

// byStatus of t1Info.
inline constexpr uint8_t kT1Done = 0;
inline constexpr uint8_t kT1TransferFailed = 1;
inline constexpr uint8_t kT1Failed = 3;
inline constexpr uint8_t kT1Aborted = 5;
inline constexpr uint8_t kT1GiveUp = 6;
inline constexpr uint8_t kT1SendBlock = 7;

// Answer checks: 0 valid, 2 EDC error, 3 other error.
inline constexpr uint8_t kT1EdcError = 2;
inline constexpr uint8_t kT1OtherError = 3;

void T1_Setup(SLOT_INFO& slot);
// The next I-block from SendData / wSendSize (N(S) from byIFDSSN, M bit).
void T1_PrepareIBlock(SLOT_INFO& slot);
// An R- or S-block; inf < 0: no INF.
void T1_PrepareControlBlock(SLOT_INFO& slot, uint8_t pcb, int inf);
// Sends the prepared block and reads the answer into t1Info; byStatus
// kT1TransferFailed when the transfer failed.
uint8_t T1_PhysicalExchange(SLOT_INFO& slot);
bool T1_CheckEDC(SLOT_INFO& slot);
uint8_t T1_AnalyzeBlock(SLOT_INFO& slot);
// T1_Setup, then blocks until the analysis stops asking for one.
uint8_t T1_RunExchange(SLOT_INFO& slot);
// After a valid answer: counters and the card's last PCB.
uint8_t T1_AcceptAnswer(SLOT_INFO& slot);
uint8_t T1_Reject(SLOT_INFO& slot, uint8_t error);

// After an ATR (new parameters): T1_Init and the profile's IFS exchange;
// false (card no longer ready) when that failed.
bool T1_StartAfterAtr(SLOT_INFO& slot, uint8_t (*exchange_ifs)(SLOT_INFO&));
// The R-block the error handlers send: the last R-block again, else
// R(N(R)) with error bit 1 (EDC) or 2 (other).
uint8_t T1_ErrorRBlock(const SLOT_INFO& slot, uint8_t error);

uint8_t SCISOT1_TestErrors(SLOT_INFO& slot);
void SCISOT1_ErrorHandler(SLOT_INFO& slot, uint8_t error);
uint8_t SCEMVT1_TestErrors(SLOT_INFO& slot);
void SCEMVT1_ErrorHandler(SLOT_INFO& slot, uint8_t error);
uint8_t SCEMVT1_ExchangeIFS(SLOT_INFO& slot);

}  // namespace tl::usbreader
