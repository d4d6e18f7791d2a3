// PIN-pad reader commands: command table, mode query and switch, clock.
#include "pinpad.h"

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "tlregistry.h"

namespace tl::drxh {
namespace {

// The control number travels as decimal text, and Control passes it on with its strlen, without
// the closing NUL.
constexpr char kModeControl[] = "2052";
constexpr char kSynchControl[] = "2048";
// Every reply array handed to Control must have at least this size, because Control announces this
// room to the layer.
constexpr uint32_t kReplyRoom = 255;
constexpr uint32_t kClockOffset = 0x5E0B1C20u;  // 1994-12-31 17:00 UTC in half-seconds since 1970

// Copies without a bound check, so a list must fit in the 510 bytes of a PellwickCommand. Bytes
// beyond the list keep their old content; length alone tells where the command ends.
void Set(PellwickCommand* command, std::initializer_list<uint8_t> bytes) {
  std::memcpy(command->bytes, bytes.begin(), bytes.size());
  command->length = static_cast<uint32_t>(bytes.size());
}

// One reader-control request with a 255-byte reply buffer; the PC/SC-layer
// code as it came.
DRXCOMRESULT Control(DRXCOMCONTEXT context, int32_t card, const char* code, const uint8_t* input, uint32_t length,
                     uint8_t* reply, uint32_t* replyLength) {
  *replyLength = kReplyRoom;
  return drxcomCardReaderControl(context, card, code, static_cast<int32_t>(std::strlen(code)), input, length, reply,
                                 replyLength);
}

}  // namespace

int32_t ReadRegistryPellwickAPDU(uint32_t id, PellwickCommand* command) {
  RegKey key;
  if (command == nullptr || !key.Open(String(kIdPellwickKey))) return DRXH_ERROR;
  const std::string name = String(id);
  uint32_t type = 0, size = 0;
  // The first query fetches only type and size, so an unfit value is refused before anything is
  // allocated.
  if (tlRegQueryValueEx(key.get(), name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_BINARY || size > kPellwickCommandRoom)
    return DRXH_ERROR;
  std::vector<uint8_t> data(size);
  // The value can change between the two queries, so type and size are tested again before the
  // copy.
  if (tlRegQueryValueEx(key.get(), name.c_str(), nullptr, &type, data.data(), &size) != ERROR_SUCCESS ||
      type != REG_BINARY || size > data.size())
    return DRXH_ERROR;
  // Reached only when both queries passed, so any failure leaves the caller's bytes and length as
  // they were.
  std::memcpy(command->bytes, data.data(), size);
  command->length = size;
  return DRXH_OK;
}

// The defaults must be in place before the registry reads: a failed read leaves its target alone,
// which is why the results can be dropped here.
int32_t DRXHSetCmd(PELLWICK_CMD* t) {
  *t = PELLWICK_CMD{};
  Set(&t->secureReading, {0x90, 0x00, 0x00, 0x12, 0x00, 0x04, 0x08, 0x14, 0x1A, 0x3C, 0x01,
                          0x00, 0x00, 0x00, 0xFF, 0x03, 0x11, 0x16, 0x20, 0x0F, 0x00, 0x08});
  Set(&t->secureReadingNewPin, {0x90, 0x06, 0x00, 0x12, 0x00, 0x04, 0x08, 0x14, 0x1A, 0x0F, 0x01,
                                0x00, 0x00, 0x00, 0xFF, 0x03, 0x15, 0x16, 0x20, 0x0F, 0x09, 0x08});
  Set(&t->secureReadingOldPin, {0x90, 0x00, 0x00, 0x12, 0x00, 0x04, 0x08, 0x14, 0x1A, 0x0F, 0x01,
                                0x00, 0x00, 0x00, 0xFF, 0x03, 0x11, 0x1C, 0x20, 0x0F, 0x00, 0x08});
  (void)ReadRegistryPellwickAPDU(kIdPellwickSecureReading, &t->secureReading);
  (void)ReadRegistryPellwickAPDU(kIdPellwickSecureReadingOldPin, &t->secureReadingOldPin);
  (void)ReadRegistryPellwickAPDU(kIdPellwickSecureReadingNewPin, &t->secureReadingNewPin);
  Set(&t->login, {0x92, 0x13, 0x00, 0x07, 0x00, 0x00});
  Set(&t->formatPin, {0x91, 0x80, 0x00, 0x05, 0x00, 0x00, 0x00, 0x09, 0x00});
  Set(&t->getApplicationId, {0x84, 0x00, 0x00, 0x00});
  Set(&t->recordReading, {0x42, 0x04, 0x00, 0x0A, 0x8A, 0x03, 0x02, 0x00, 0x00, 0x02, 0x00, 0x06, 0x00, 0x38});
  Set(&t->switchApiToAppli, {0x82, 0x00, 0x00, 0x02, 0x01, 0x01});
  Set(&t->synchronize, {0x11, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00});
  t->rs1Ok = 0x01;
  t->incorrectMode = 0x13;
  t->confirmationError = 0xF9;
  return DRXH_OK;
}

int32_t DRXHGetReaderMode(DRXCOMCONTEXT context, int32_t card, uint32_t unused, uint32_t* mode) {
  (void)unused;
  PELLWICK_CMD table;
  (void)DRXHSetCmd(&table);
  // The query shares its control number with the mode switch, which sends 0x01 or 0x02 instead.
  const uint8_t query = 0x03;
  uint8_t reply[kReplyRoom] = {};
  uint32_t length = 0;
  if (DRXCodeRet(Control(context, card, kModeControl, &query, 1, reply, &length)) != 0 || length < 1)
    return DRXH_ERROR;
  if (reply[0] != 1 && reply[0] != 2) return DRXH_ERROR;
  // Written only for an accepted answer; a caller that just wants to know whether the reader
  // answers may pass null.
  if (mode != nullptr) *mode = reply[0];
  return DRXH_OK;
}

// The query comes first, so a reader that does not answer gives DRXH_ERROR even for a bad target.
// Target 4 sends 0x01 and target 5 sends 0x02, whatever the present mode is.
int32_t DRXHSwitchReaderMode(DRXCOMCONTEXT context, int32_t card, uint32_t unused, uint32_t target) {
  PELLWICK_CMD table;
  (void)DRXHSetCmd(&table);
  uint32_t current = 0;
  if (DRXHGetReaderMode(context, card, unused, &current) != 0) return DRXH_ERROR;
  uint8_t data = 0;
  if (target == 4) {
    data = 0x01;
  } else if (target == 5) {
    data = 0x02;
  } else {
    return DRXH_BAD_PARAM;
  }
  uint8_t reply[kReplyRoom] = {};
  uint32_t length = 0;
  // Success rests on the layer's code alone; the reply bytes are not looked at.
  return DRXCodeRet(Control(context, card, kModeControl, &data, 1, reply, &length)) == 0 ? DRXH_OK : DRXH_ERROR;
}

uint32_t ReaderClock(uint64_t seconds) {
  // All steps are modulo 2^32. For 852076800 the double is 1704153600, and less 1577786400 that
  // gives 126367200.
  return 2u * static_cast<uint32_t>(seconds) - kClockOffset;
}

int32_t SynchReaderAt(DRXCOMCONTEXT context, int32_t card, uint64_t seconds) {
  PELLWICK_CMD table;
  (void)DRXHSetCmd(&table);
  const uint32_t clock = ReaderClock(seconds);
  uint8_t command[8];
  // Bytes 0 to 3 of the template stay as they are; its last four bytes are zero and make room for
  // the clock.
  std::memcpy(command, table.synchronize.bytes, sizeof command);
  // Low byte first: 126367200 is 0x078835E0 and goes out as E0 35 88 07.
  for (int i = 0; i < 4; ++i) command[4 + i] = static_cast<uint8_t>(clock >> (8 * i));
  uint8_t reply[kReplyRoom] = {};
  uint32_t length = 0;
  if (const DRXCOMRESULT code = Control(context, card, kSynchControl, command, sizeof command, reply, &length);
      code != 0)
    return DRXCodeRet(code);
  // A delivered request can still be refused by the reader: an empty reply or a first byte other
  // than 0x01 gives DRXH_ERROR.
  return length >= 1 && reply[0] == table.rs1Ok ? DRXH_OK : DRXH_ERROR;
}

int32_t DRXHSynchReader(DRXCOMCONTEXT context, int32_t card) {
  return SynchReaderAt(context, card, static_cast<uint64_t>(std::time(nullptr)));
}

}  // namespace tl::drxh
