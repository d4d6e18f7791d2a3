// The host-side smart-card protocol engine on a SLOT_INFO: the front
// operations (Scardman), the card access layer (Cal), tables and waiting
// times (Scutils), the ISO and EMV ATR parsers (Scisoatr, Scemvatr), the
// PPS exchange (Scisopps), T=0 (Scisot0, Sct0man) and T=1 (Scisot1,
// Sct1man, Scemvt1). Statuses are the engine statuses of slot.h.
#pragma once

#include <cstdint>
#include <span>

#include "engine/slot.h"

namespace tl::usbreader {

// --- Scutils: ISO 7816-3 tables and waiting times ---
extern const uint16_t wClockRateTable[16];  // F by Fi
extern const uint16_t wBitRateTable[16];    // D by Di
extern const uint16_t wExponentTable[16];   // 2^n
extern const ClockRateConversion kClockRateConversion[16];
extern const BitRateAdjustment kBitRateAdjustment[16];
uint16_t Util_GetClockRate(uint8_t byFi);
uint16_t Util_GetBitRate(uint8_t byDi);
uint16_t Util_GetTwoPower(uint8_t byPower);
// Recomputes the character guard time (0), the character or work waiting
// time (2) and the block waiting time (3); 1 and 4 do nothing.
void Scard_UpdateParam(SLOT_INFO& slot, uint8_t byParamIndex);
uint8_t Scard_UpdateParams(SLOT_INFO& slot);

// --- Cal: the card access layer ---
// Sends calXferInfo.wCount bytes of calXferInfo.pbyBuffer through the call-back.
uint8_t CAL_WriteDataBlock(SLOT_INFO& slot);
// One byte of the receive frame to *calXferInfo.pbyBuffer.
uint8_t CAL_ReadDataByte(SLOT_INFO& slot);
// calXferInfo.wCount bytes of the receive frame to calXferInfo.pbyBuffer.
uint8_t CAL_ReadDataBlock(SLOT_INFO& slot);

// --- Scisoatr / Scemvatr: ATR ---
// Puts an ATR into the general buffer for the next parse (reset kind 255).
void SetAtrForParse(SLOT_INFO& slot, std::span<const uint8_t> atr);
void SCISOATR_InitSmartCardParameters(SLOT_INFO& slot);
uint8_t SCISOATR_PerformATROperation(SLOT_INFO& slot);
uint8_t SCISOATR_GetAndParseBytes(SLOT_INFO& slot);
void CheckForSiemensPCSCATR(SLOT_INFO& slot);
extern const uint8_t SiemensATRBytes[24];
// EMV profile: EMV defaults (CGT 12, IFSD 254), 131 for an ATR that breaks an
// EMV rule (TB1 missing or not 0, any TB2, TA2 bit 5, TA3 outside 10..FE, TC2
// outside 1..10, TC3 not 0, TB3 BWI above 4 / CWI above 5 / 2^CWI not above
// TC1 + 1, TD1 or TD2 naming another protocol), no card-specific fix.
uint8_t SCEMVATR_PerformATROperation(SLOT_INFO& slot);
// The resets before an ATR read, prepared in calInfo.calPowerInfo: cold
// takes the slot's class and a delay, warm a pulse width, both of 40000
// clocks / atrInfo.wClkDiv (a divider of 0 counts as 1). ISO: CWT and BWT
// 9600 etu. EMV: CWT 10090, BWT 10080 etu and the reset time-out
// (wTimeOutVal) 42000 / divider + 5.
void SCISOATR_IssueColdReset(SLOT_INFO& slot);
void SCISOATR_IssueWarmReset(SLOT_INFO& slot);
void SCEMVATR_IssueColdReset(SLOT_INFO& slot);
void SCEMVATR_IssueWarmReset(SLOT_INFO& slot);
// `clocks` / atrInfo.wClkDiv, a divider of 0 counting as 1.
uint16_t ResetClocks(const SLOT_INFO& slot, uint16_t clocks);

// --- Scisopps: PPS ---
bool IsPPSRequired(const SLOT_INFO& slot);
uint8_t PPS_PerformPPSExchange(SLOT_INFO& slot);

// --- Scardman: front operations ---
// Exchanges one APDU: commandInfo.xmitInfo (bySendBuf, wSendLen) -> (byRecBuf, wRecLen).
uint8_t Scard_Transmit(SLOT_INFO& slot);
// The engine's raw transmit: the host-side T=0 procedure, or one T=1 block
// sent unchanged with its answer block stored unchecked.
uint8_t Scard_TransmitRaw(SLOT_INFO& slot);
uint8_t Scard_Connect(SLOT_INFO& slot);
uint8_t Scard_GetParams(SLOT_INFO& slot);
uint8_t Scard_SetParams(SLOT_INFO& slot);
uint8_t Scard_ExchangeRaw(SLOT_INFO& slot);
uint8_t SwitchClockRate(SLOT_INFO& slot);

// --- Scisot0 / Sct0man: host-side T=0 ---
// One command on xmitInfo; the response (data, SW1 SW2) in byRecBuf, its
// length in wRecLen. 129 for a length that fits no ISO 7816-4 case, 131 for
// a procedure byte that is none, 132 when a transfer failed.
uint8_t SCISOT0_ExchangeAPDU(SLOT_INFO& slot);

// --- Scisot1 / Sct1man / Scemvt1: T=1 ---
uint8_t SCISOT1_ExchangeAPDU(SLOT_INFO& slot);
uint8_t SCEMVT1_ExchangeAPDU(SLOT_INFO& slot);
uint8_t SCISOT1_ExchangeIFS(SLOT_INFO& slot);
uint8_t SCISOT1_ExchangeTPDU(SLOT_INFO& slot);
void T1_Init(SLOT_INFO& slot);
uint8_t T1_CalcLRC(std::span<const uint8_t> bytes);
uint16_t T1_CalcCRC(std::span<const uint8_t> bytes);
uint8_t T1CalculateLRC(const uint8_t* bytes, uint16_t count);
uint8_t T1_ConvertErrorCodeToStatus(uint8_t error);
uint8_t T1_ConvertStatusToErrorCode(uint8_t status);

}  // namespace tl::usbreader
