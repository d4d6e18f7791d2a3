// Access-right numbering: interface rights <-> the access-control applet's
// rule codes, and the bytes under which the rule tables list each command.
#include "gscv2access.h"

namespace tl::gsc {
namespace {

struct RightCode {
  int32_t right;
  int32_t code;
};
// Both directions; rights 209 to 214 have no code of their own.
constexpr RightCode kRightCodes[] = {
    {200, 0}, {201, 1}, {202, 2}, {203, 3}, {204, 4}, {205, 5}, {206, 6}, {207, 7},
    {215, 8},   // PIN at every use
    {208, 16},  // the code that also stands for "any right"
};
constexpr int32_t kCodeOfUnlisted = 1;
constexpr int32_t kCodeOfAnyRight = 16;

struct CommandBytes {
  uint8_t ins, p1, p2, dataKey;
};
// By command number; the data-byte key is the buffer kind of READ/UPDATE BUFFER.
constexpr CommandBytes kCommands[kLastCommandNumber + 1] = {
    {0x42, 0x00, 0x00, 0},  // 0 private-key operation
    {0x46, 0x00, 0x00, 0},  // 1 on-card key generation
    {0xD8, 0x00, 0x00, 0},  // 2 key import
    {0x88, 0x00, 0x00, 0},  // 3 authentication code
    {0xD8, 0x01, 0x00, 0},  // 4 symmetric-key import
    {0x52, 0x00, 0x00, 1},  // 5 READ BUFFER, tag buffer
    {0x52, 0x00, 0x00, 2},  // 6 READ BUFFER, value buffer
    {0x58, 0x00, 0x00, 1},  // 7 UPDATE BUFFER, tag buffer
    {0x58, 0x00, 0x00, 2},  // 8 UPDATE BUFFER, value buffer
    {0x36, 0x00, 0x00, 0},  // 9 GET CERTIFICATE
    {0x24, 0x01, 0x00, 0},  // 10 PIN change
    {0x20, 0x00, 0x00, 0},  // 11 PIN verify
    {0x2C, 0x02, 0x00, 0},  // 12 PIN unblock
    {0xD8, 0x00, 0x00, 0},  // 13 PIN key import
    {0x20, 0x00, 0x00, 0},  // 14 verified-state query
};

}  // namespace

int32_t DRXCARDToApplet_AR(int32_t right) {
  if (right == kRightUnknown) return kCodeOfAnyRight;
  for (const auto& rc : kRightCodes) {
    if (rc.right == right) return rc.code;
  }
  return kCodeOfUnlisted;
}

int32_t AppletToDRXCARD_AR(int32_t code) {
  for (const auto& rc : kRightCodes) {
    if (rc.code == code) return rc.right;
  }
  return kRightUnknown;
}

int32_t GetAPDUProperties(uint32_t command, uint8_t* ins, uint8_t* p1, uint8_t* p2, uint8_t* dataKey) {
  if (ins == nullptr || p1 == nullptr || p2 == nullptr || dataKey == nullptr) return DRXCARD_BADPARAM;
  if (command > kLastCommandNumber) return DRXCARD_UNKNOWN_ERROR;
  const CommandBytes& c = kCommands[command];
  *ins = c.ins;
  *p1 = c.p1;
  *p2 = c.p2;
  *dataKey = c.dataKey;
  return 0;
}

}  // namespace tl::gsc
