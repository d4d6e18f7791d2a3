/*
 * Simulates a card manager that can be selected and that answers GET DATA for its CPLC record, the
 * card's production data. Select and Process each consult a mode set by the tests, which picks
 * among the ways real cards deliver the same answer: at once, announced first, or only for the
 * exact length. The two modes are independent, so the record stays readable after a locked
 * selection.
 */
#include "tl/sim/card_manager.h"

namespace tl::sim {

const Bytes kCardManagerAid = {0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00, 0x00};
const Bytes kCardManagerAidAlt = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};

// 6F: FCI template, 84: the AID, A5: proprietary data (empty).
const Bytes CardManager::kFci = {0x6F, 0x0C, 0x84, 0x08, 0xA0, 0x00, 0x00, 0x01,
                                 0x51, 0x00, 0x00, 0x00, 0xA5, 0x00};

namespace {
// 45 bytes, 0x2D, the length a reader must ask for in the kVia6C mode.
constexpr size_t kCplcAnswerSize = 3 + 42;  // 9F 7F 2A || CPLC
}

Cplc Cplc::WithSerial(uint32_t serial) {
  Cplc c;
  c.bytes = {0x40, 0x90,                           // IC fabricator
             0x78, 0x61,                           // IC type
             0x12, 0x91, 0x60, 0x05, 0x01, 0x02,   // OS id, date, level
             0x60, 0x05,                           // fabrication date
             0, 0, 0, 0,                           // IC serial
             0x01, 0x23,                           // IC batch
             0x00, 0x01, 0x00, 0x02, 0x00, 0x03,   // module, packaging, manufacturer
             0x00, 0x04, 0x00, 0x05, 0x00, 0x06,   // embedding, pre-perso date, equipment
             0x00, 0x00, 0x00, 0x07,               // pre-perso equipment
             0x00, 0x00, 0x00, 0x08,               // personaliser, date
             0x00, 0x00, 0x00, 0x09};              // perso equipment
  // The serial is stored high byte first: 0x11223344 becomes 11 22 33 44. Serial() reads it back
  // in the same order.
  c.bytes[12] = static_cast<uint8_t>(serial >> 24);
  c.bytes[13] = static_cast<uint8_t>(serial >> 16);
  c.bytes[14] = static_cast<uint8_t>(serial >> 8);
  c.bytes[15] = static_cast<uint8_t>(serial);
  return c;
}

uint32_t Cplc::Serial() const {
  // Each byte is widened before the shift, because a plain byte would become a signed int and 24
  // places could reach its sign bit.
  return uint32_t{bytes[12]} << 24 | uint32_t{bytes[13]} << 16 | uint32_t{bytes[14]} << 8 |
         bytes[15];
}

// Joins fabricator, type, batch and serial; the batch comes before the serial although it follows
// it in the record.
Bytes Cplc::Cuid() const {
  return {bytes[0], bytes[1], bytes[2], bytes[3], bytes[16],
          bytes[17], bytes[12], bytes[13], bytes[14], bytes[15]};
}

CardManager::CardManager() : cplc_(Cplc::WithSerial(0x11223344)) {}

Answer CardManager::Select(const Apdu&, Session&) {
  switch (select_mode_) {
    case SelectMode::kOpen: return Answer::Sw(kSwOk);
    case SelectMode::kOpenFci: return Answer{kFci, kSwOk, true};
    case SelectMode::kLocked: return Answer::Sw(kSwSelectedLocked);
    case SelectMode::kLockedVia61: return Answer{kFci, kSwSelectedLocked, true};
  }
  return Answer::Sw(kSwOk);
}

Answer CardManager::Process(const Apdu& apdu, Session&) {
  // The order decides which error wins: 80CB9F7F2D gets the instruction error whatever its tag.
  if (apdu.ins != 0xCA) return Answer::Sw(kSwInsNotSupported);
  if (apdu.cla != 0x80 && apdu.cla != 0x00) return Answer::Sw(kSwClaNotSupported);
  if (apdu.p1 != 0x9F || apdu.p2 != 0x7F) return Answer::Sw(0x6A88);  // no such data
  if (apdu.HasData()) return Answer::Sw(kSwWrongLength);

  Bytes data;
  if (cplc_override_) {
    // The override is sent as it stands, even when empty, so tests can produce malformed records.
    data = *cplc_override_;
  } else {
    data = {0x9F, 0x7F, 0x2A};
    data.insert(data.end(), cplc_.bytes.begin(), cplc_.bytes.end());
  }
  // A command without a fifth byte is treated like one that asks with 0.
  const uint8_t p3 = apdu.p3.value_or(0);
  switch (cplc_mode_) {
    case CplcMode::kDirect:
      break;
    case CplcMode::kVia61:
      if (p3 != 0) return Answer::Sw(kSwWrongLength);
      return Answer{std::move(data), kSwOk, true};
    case CplcMode::kVia6C:
      // The right length goes into the low byte: 0x6C00 | 0x2D is 6C2D, and the reader repeats the
      // command with it.
      if (p3 != kCplcAnswerSize) return Answer::Sw(0x6C00 | kCplcAnswerSize);
      break;
  }
  return Answer::Ok(std::move(data));
}

}  // namespace tl::sim
