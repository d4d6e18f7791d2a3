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
// Makes the reset of bySlotScratchBuffer[0] (kResetCold, kResetWarm) through
// the slot's ResetCallBack; 129 when the slot has no reset and read hooks.
uint8_t CAL_ResetCard(SLOT_INFO& slot);
// One byte of the answer to that reset through the slot's ReadCallBack, a
// read answering 140 (nothing yet) repeated: 0, 136 (time-out passed) or the
// hook's status; 129 without the hook.
uint8_t CAL_ReadResetByte(SLOT_INFO& slot, uint32_t time_out, uint8_t& byte);

// --- Scisoatr / Scemvatr: ATR ---
// Puts an ATR into the general buffer for the next parse (reset kind 255).
void SetAtrForParse(SLOT_INFO& slot, std::span<const uint8_t> atr);
void SCISOATR_InitSmartCardParameters(SLOT_INFO& slot);
// Parses and accepts an ATR. Reset kind (bySlotScratchBuffer[0]) 3 or 2: a
// cold or warm reset through the card access layer, then the ATR read from
// it; any other kind: the ATR of the general buffer. 129 without the card
// access layer's hooks; the status of a failed reset or read; 131 for an
// ATR cut short or longer than 33 bytes; 134, 135.
uint8_t SCISOATR_PerformATROperation(SLOT_INFO& slot);
uint8_t SCISOATR_GetAndParseBytes(SLOT_INFO& slot);
// True when the reset kind asks for a reset through the card access layer.
bool ResetBeforeAtr(const SLOT_INFO& slot);
// Clears atrInfo (keeping the reset's clock divider) and the ATR length.
void SCISOATR_InitAtrInfo(SLOT_INFO& slot);
// The ISO parser's byte source: the card access layer within the character
// waiting time, or the general buffer.
uint8_t SCISOATR_ReadATRByte(SLOT_INFO& slot, uint8_t& byte);
// The byte loop both profiles share: reads with `read`, processes each byte,
// checks TCK. Stops at the first read that is not 0, with its status.
using AtrByteReader = uint8_t (*)(SLOT_INFO& slot, uint8_t& byte);
uint8_t SCISOATR_ParseBytes(SLOT_INFO& slot, AtrByteReader read);
void CheckForSiemensPCSCATR(SLOT_INFO& slot);
extern const uint8_t SiemensATRBytes[24];
// EMV profile. A reset through the card access layer (warm when the reset
// kind is kResetWarm, else cold), the ATR read from it: TS within
// wTimeOutVal, each further byte within (20160 / divider) x 372 + 14; no
// reply after TS refuses the ATR with 136. EMV defaults (CGT 12, IFSD 254);
// 131 for an ATR that breaks an EMV rule (in a cold ATR TB1 missing or not 0;
// any TB2, TA2 bit 5, TA3 outside 10..FE, TC2 outside 1..10, TC3 not 0, TB3
// BWI above 4 / CWI above 5 / 2^CWI not above TC1 + 1, TD1 or TD2 naming
// another protocol). A cold parse ending with 131 is repeated once after a
// warm reset. No card-specific fix. 129 without the card access layer's hooks.
uint8_t SCEMVATR_PerformATROperation(SLOT_INFO& slot);
// The EMV parser's byte source (time-outs above).
uint8_t SCEMVATR_ReadATRByte(SLOT_INFO& slot, uint8_t& byte);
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
// PPS request for connectInfo (protocol coded T + 1, byFValue / byDValue the
// indexes): 0; 132 when the send failed or PPS1 was announced without 4
// answer bytes; 136 for PPSS not FF or a bad check byte; 137 for another
// protocol or PPS1. A failure clears the card-ready flag.
uint8_t PPS_PerformPPSExchange(SLOT_INFO& slot);

// --- Scardman: front operations ---
// Exchanges one APDU: commandInfo.xmitInfo (bySendBuf, wSendLen) -> (byRecBuf, wRecLen).
uint8_t Scard_Transmit(SLOT_INFO& slot);
// The engine's raw transmit: the host-side T=0 procedure, or one T=1 block
// sent unchanged with its answer block stored unchecked.
uint8_t Scard_TransmitRaw(SLOT_INFO& slot);
// Powers the slot: the reset of commandInfo.powerInfo.byFunction (3 cold,
// 2 warm) through the card access layer, then the slot mode's ATR parser
// (ISO, or EMV with its warm reset after a refused cold ATR); in slot mode 2
// the reset only. The ATR lands in pbyATRBuffer (byATRLength bytes). 129 for
// another function or without the card access layer's hooks; else the
// parser's status. The driver's paths do not call it.
uint8_t Scard_PowerControl(SLOT_INFO& slot);
// Negotiates connectInfo's protocol and Fi / Di with the engine's PPS:
// 0 in slot mode 2; 129 in the EMV profile or for a protocol other than T=0
// and T=1; 139 when the card is not ready; 142 when no PPS is needed; else
// the status of PPS_PerformPPSExchange. The driver's paths do not call it.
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
