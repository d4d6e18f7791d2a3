// The access-control applet's GET PROPERTIES answer: read once per card into
// the cache (status word included), checked wherever it comes from, and
// turned into the sixteen outputs.
#include <cstring>

#include "edgeid.h"

namespace tl::edge {
namespace {

using namespace tl::gsc;

constexpr uint16_t kSwOk = 0x9000;
constexpr uint8_t kFirstForm = 0x40;
constexpr uint8_t kSecondForm = 0x01;

// An answer (status word included) that ends 90 00 and whose items land
// exactly on the status word.
bool Acceptable(const uint8_t* answer, uint32_t length) {
  if (length < 2 || length > kApduBufferSize) return false;
  if ((answer[length - 2] << 8 | answer[length - 1]) != kSwOk) return false;
  return PropertiesWellFormed(answer, length - 2);
}

// GET PROPERTIES in one form with the 61/6C follow-up; the final answer in b.
int32_t Ask(DRXCARDContext* ctx, ApduBuffers* b, uint8_t p1, bool* followedUp) {
  Template t = kGetProperties;
  t.p1 = p1;
  (void)b->Build(t, 0x00, nullptr, 0);
  return SendFollowingUp(ctx, b, Resend::kHeaderLe, followedUp);
}

// Outputs (1-based as the table numbers them) and their defaults.
struct ByteOutput {
  uint8_t tag;
  uint8_t byte;
  int output;
};
// One value byte per output; outputs 1 and 2 (tag 01) and the buffer
// (tag 23) are filled apart.
constexpr ByteOutput kByteOutputs[] = {
    {0x2A, 0, 3}, {0x2A, 1, 4},                              // applet properties
    {0x31, 0, 6}, {0x31, 1, 5}, {0x31, 2, 7}, {0x31, 3, 8},  // PIN rules
    {0x32, 0, 11}, {0x32, 1, 12}, {0x32, 2, 9}, {0x32, 3, 10},
    {0x20, 1, 13},
    {0x30, 0, 14},  // PIN field length
    {0x21, 0, 15},
    {0x25, 0, 16},  // card edge: 00 is v1
};
struct Default {
  int output;
  int value;
};
constexpr Default kDefaults[] = {{3, 0}, {4, 0}, {5, 8}, {6, 6}, {7, 0}, {8, 0}, {9, -1}, {10, -1},
                                 {11, 3}, {12, 3}, {13, 1}, {14, 8}, {15, 1}, {16, 1}};

void Set(int* const outputs[kAcaOutputs], int output, int value) {
  if (int* out = outputs[output - 1]) *out = value;
}

int32_t Fill(const uint8_t* items, uint32_t length, int* const outputs[kAcaOutputs], uint8_t* buffer,
             uint32_t* bufferLength) {
  for (const auto& d : kDefaults) Set(outputs, d.output, d.value);
  uint32_t room = 0;
  if (bufferLength != nullptr) {
    room = buffer != nullptr ? *bufferLength : 0;
    *bufferLength = 0;
  }
  for (uint32_t pos = 0; pos + 2 <= length;) {
    const uint8_t tag = items[pos];
    const uint32_t n = items[pos + 1];
    const uint8_t* v = items + pos + 2;
    pos += 2 + n;
    if (tag == 0x01 && n >= 5) {
      Set(outputs, 1, v[0]);
      Set(outputs, 2, static_cast<int>(v[1] | v[2] << 8 | v[3] << 16 | static_cast<uint32_t>(v[4]) << 24));
    } else if (tag == 0x23 && bufferLength != nullptr) {
      if (n > room) {
        *bufferLength = n;
        return DRXCARD_BUFFERTOOSMALL;
      }
      if (buffer != nullptr && n > 0) std::memcpy(buffer, v, n);
      *bufferLength = n;
    }
    for (const auto& o : kByteOutputs) {
      if (o.tag == tag && o.byte < n) Set(outputs, o.output, v[o.byte]);
    }
  }
  return 0;
}

}  // namespace

int32_t GetACAProperties(DRXCARDContext* ctx, const uint8_t* aid, uint32_t length, int* const outputs[kAcaOutputs],
                         uint8_t* buffer, uint32_t* bufferLength, bool selected) {
  if (ctx == nullptr || aid == nullptr || outputs == nullptr) return DRXCARD_BADPARAM;
  ApduBuffers b;
  uint32_t answerLength = kApduBufferSize;
  // Any local user can write the cache: its answer is checked as the card's.
  bool cached = GetCacheAppletData(ctx, aid, length, CACHE_ID_APPLET_DATA, kSubProperties, kCardData, b.ans,
                                   &answerLength) == 0 &&
                Acceptable(b.ans, answerLength);
  if (!cached) {
    if (!selected) {
      if (int32_t rc = SelectApplet(ctx, aid, length, false); rc != 0) return rc;
    }
    bool followedUp = false;
    if (int32_t rc = Ask(ctx, &b, kFirstForm, &followedUp); rc != 0) return rc;
    if (!Acceptable(b.ans, b.ansLength)) {
      // A follow-up answer that is not 90 00 ends here; a first answer of
      // any other status word, or a malformed list, asks the second form.
      if (followedUp && b.Sw() != kSwOk) return STATUSGetReturnCode(b.Sw());
      if (int32_t rc = Ask(ctx, &b, kSecondForm, nullptr); rc != 0) return rc;
      if (b.Sw() != kSwOk) return b.ansLength < 2 ? DRXCARD_COMMUNICATIONERROR : STATUSGetReturnCode(b.Sw());
      if (!Acceptable(b.ans, b.ansLength)) return DRXCARD_UNKNOWN_ERROR;
    }
    answerLength = b.ansLength;
    (void)SetCacheAppletData(ctx, aid, length, CACHE_ID_APPLET_DATA, kSubProperties, kCardData, b.ans,
                             answerLength);
  }
  return Fill(b.ans, answerLength - 2, outputs, buffer, bufferLength);
}

}  // namespace tl::edge
