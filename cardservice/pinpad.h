// The maker's PIN-pad readers ("Pellwick" in the reader name): the reader's
// command table, its mode and its clock, through reader-control requests of
// the PC/SC layer. DRXHSwitchReaderMode and DRXHSynchReader (declared in
// layer.h) run at connect time.
#pragma once

#include <stdint.h>

#include <ctime>

#include "layer.h"

namespace tl::drxh {

inline constexpr uint32_t kPellwickCommandRoom = 510;
// String ids of the Pellwick key and its three template values.
inline constexpr uint32_t kIdPellwickKey = 46;
inline constexpr uint32_t kIdPellwickSecureReading = 47;
inline constexpr uint32_t kIdPellwickSecureReadingOldPin = 48;
inline constexpr uint32_t kIdPellwickSecureReadingNewPin = 49;

struct PellwickCommand {
  uint8_t bytes[kPellwickCommandRoom] = {};
  uint32_t length = 0;
};

// The reader's command table; the three answers are single bytes.
struct PELLWICK_CMD {
  PellwickCommand secureReading, secureReadingNewPin, secureReadingOldPin, login, formatPin, getApplicationId,
      recordReading, switchApiToAppli, synchronize;
  uint8_t rs1Ok = 0, incorrectMode = 0, confirmationError = 0;
};

// Fills the table: the defaults, the three secure-reading templates replaced
// by their REG_BINARY values under the Pellwick key when present and at most
// 510 bytes. Always 0.
int32_t DRXHSetCmd(PELLWICK_CMD* table);
// Replaces *command by the REG_BINARY value of string id `id` under the
// Pellwick key; a missing value, another type or more than 510 bytes leaves
// it. DRXH_OK when replaced, else DRXH_ERROR.
int32_t ReadRegistryPellwickAPDU(uint32_t id, PellwickCommand* command);
// The reader's mode (1 or 2); DRXH_ERROR for any failure or other answer.
int32_t DRXHGetReaderMode(DRXCOMCONTEXT context, int32_t card, uint32_t unused, uint32_t* mode);
// The reader clock at `seconds` since 1970: half-seconds since
// 1994-12-31 17:00 UTC, in 32 bits with wrap-around.
uint32_t ReaderClock(uint64_t seconds);
// DRXHSynchReader at a given time.
int32_t SynchReaderAt(DRXCOMCONTEXT context, int32_t card, uint64_t seconds);

}  // namespace tl::drxh
