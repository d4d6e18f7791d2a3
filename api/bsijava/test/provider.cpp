// A BSI provider for the bridge's tests, built as several libraries
// (TL_BSITEST_NAME names each; TL_BSITEST_SPARSE leaves out
// gscBsiPkiCompute, gscBsiUtilPassthru and gscBsiUtilDisconnect). Each load
// and the calls the tests look into are appended to
// $TOLVANE_ROOT/provider.log; a few answers follow the environment:
//   TL_BSITEST_CERT         length the certificate reports (default 101)
//   TL_BSITEST_GROW         the challenge's second call reports more
//   TL_BSITEST_READERS=cut  a reader list whose last name has no zero byte
//   TL_BSITEST_PASSTHRU     length the pass-through reports (default 3)
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bsibridge.h"

// Plays a card provider with canned answers: the exported functions ignore the card handle and
// keep no state between calls. Those that return bytes mostly hand an array to Answer, which
// serves both the size query and the fetch that follows it. Log records what a test checks
// afterwards. The environment is read again on each call, so a test can change an answer without
// loading the library anew. C linkage and default visibility keep the symbol names plain for
// lookup by name.
#define PROVIDER extern "C" __attribute__((visibility("default")))

namespace {

// The records as the bridge lays them out.
using tl::bsi::AcrRecord;
using tl::bsi::AuthenticatorRecord;

// The file is opened and closed for each line, so several libraries can append to one log in call
// order. Without TOLVANE_ROOT, or when the file cannot be opened, the line is dropped and the
// provider's answer stays the same.
void Log(const std::string& line) {
  const char* root = std::getenv("TOLVANE_ROOT");
  if (root == nullptr) return;
  if (FILE* f = std::fopen((std::string(root) + "/provider.log").c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// A variable that is set but holds no number gives 0, not the fallback, because strtoul finds no
// digits.
uint32_t EnvNumber(const char* name, uint32_t otherwise) {
  const char* text = std::getenv(name);
  return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : otherwise;
}

// The sized protocol of the providers: the size with no buffer, else the
// bytes when the room holds them.
int32_t Answer(const uint8_t* bytes, uint32_t size, uint8_t* out, uint32_t* length) {
  if (out == nullptr) {
    *length = size;
    return 0;
  }
  // A short buffer leaves *length as the caller set it: room 4 for a 5-byte result returns 5 with
  // *length still 4.
  if (*length < size) return 5;
  std::memcpy(out, bytes, size);
  *length = size;
  return 0;
}

// Runs while the dynamic loader brings the library in, before a caller can reach its functions, so
// the log shows which libraries were loaded and in what order.
__attribute__((constructor)) void Loaded() { Log(std::string("load ") + TL_BSITEST_NAME); }

}  // namespace

// ---- crypto -------------------------------------------------------------------------------
PROVIDER int32_t gscBsiGetCryptoProperties(uint32_t, const char*, uint32_t, AcrRecord* acrs, uint32_t* keyLength) {
  // Each field follows from the index, so a swapped or misread one shows: record 3 holds 3, {3, 4,
  // 5, 6}, 30 and 300. No count is passed; the caller's array must hold eight records.
  for (uint32_t i = 0; i < 8; ++i) acrs[i] = AcrRecord{i, {i, i + 1, i + 2, i + 3}, 10 * i, 100 * i};
  *keyLength = 2048;
  return 0;
}

PROVIDER int32_t gscBsiPkiGetCertificate(uint32_t, const char*, uint32_t, uint8_t* out, uint32_t* length) {
  std::string bytes(EnvNumber("TL_BSITEST_CERT", 101), '\0');
  // The pattern wraps after 255, so byte 256 is 0 again; at the default length the last byte is
  // 100.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i);
  return Answer(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()), out, length);
}

#ifndef TL_BSITEST_SPARSE
PROVIDER int32_t gscBsiPkiCompute(uint32_t, const char*, uint32_t, uint8_t, const uint8_t*, uint32_t dataLength,
                                  uint8_t* out, uint32_t* length) {
  const uint8_t result[5] = {1, 2, 3, 4, 0};
  // Logged on the size query alone, so a size-then-fetch exchange leaves one line.
  if (out == nullptr) Log("compute length=" + std::to_string(dataLength));
  return Answer(result, sizeof result, out, length);
}
#endif

PROVIDER int32_t gscBsiSkiInternalAuthenticate(uint32_t, const char*, uint32_t, uint8_t, const uint8_t*,
                                               uint32_t dataLength, uint8_t* out, uint32_t* length) {
  const uint8_t result[9] = {9, 9, 9, 9, 9, 9, 9, 9, 0};
  if (out == nullptr) Log("internalAuthenticate length=" + std::to_string(dataLength));
  return Answer(result, sizeof result, out, length);
}

PROVIDER int32_t gscBsiGetChallenge(uint32_t, const char*, uint32_t, uint8_t* out, uint32_t* length) {
  const uint8_t challenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The size query has already answered 8; the fetch then claims 4096 while writing at most 8
  // bytes, and fewer when the room is smaller. A caller must therefore check the second length
  // against its own buffer.
  if (out != nullptr && std::getenv("TL_BSITEST_GROW") != nullptr) {
    std::memcpy(out, challenge, *length < 8 ? *length : 8);
    *length = 4096;  // more than the size call reported
    return 0;
  }
  return Answer(challenge, sizeof challenge, out, length);
}

PROVIDER int32_t gscXsiUtilIsPINVerified(uint32_t, const char*, uint32_t, int32_t* tries) {
  *tries = 2;
  return 0x6A;  // not verified
}

PROVIDER int32_t gscXsiUtilChangePIN(uint32_t, const char*, uint32_t, const uint8_t*, uint32_t oldLength,
                                     const uint8_t*, uint32_t newLength) {
  // Only the lengths are logged; the PIN bytes stay out of the file.
  Log("changePin old=" + std::to_string(oldLength) + " new=" + std::to_string(newLength));
  return 0;
}

// ---- storage ------------------------------------------------------------------------------
PROVIDER int32_t gscBsiGcReadValue(uint32_t, const char*, uint32_t, uint8_t, uint8_t* out, uint32_t* length) {
  return Answer(nullptr, 0, out, length);
}

PROVIDER int32_t gscBsiGcUpdateValue(uint32_t, const char*, uint32_t, uint8_t tag, const uint8_t* data,
                                     uint32_t length) {
  // The last byte shows whether the data arrived whole. For empty data 255 is logged instead,
  // since length - 1 would wrap to a huge index.
  Log("update tag=" + std::to_string(tag) + " length=" + std::to_string(length) +
      " last=" + std::to_string(length != 0 ? data[length - 1] : 255));
  return 0;
}

PROVIDER int32_t gscBsiGcReadTagList(uint32_t, const char*, uint32_t, uint8_t* tags, uint32_t* count) {
  // Two tags have the high bit set, so a caller that treats them as signed bytes would see 0xFF as
  // -1.
  const uint8_t list[3] = {0x01, 0x80, 0xFF};
  return Answer(list, sizeof list, tags, count);
}

PROVIDER int32_t gscBsiGcGetContainerProperties(uint32_t, const char*, uint32_t, AcrRecord* acrs, uint32_t* maxItems,
                                                uint32_t* maxSize, char* version) {
  for (uint32_t i = 0; i < 5; ++i) acrs[i] = AcrRecord{i, {4, 3, 2, 1}, i, i};
  *maxItems = 12;
  *maxSize = 4000;
  // The caller's buffer needs six bytes, the terminator included.
  std::strcpy(version, "2.1.0");
  return 0;
}

// ---- utility ------------------------------------------------------------------------------
PROVIDER int32_t gscBsiUtilConnect(const char* reader, uint32_t length, uint32_t* card) {
  // The length counts the closing zero: 9 for "Reader A" logs eight characters. Length 0 logs an
  // empty name.
  Log("connect reader=" + std::string(reader, length != 0 ? length - 1 : 0) + " length=" + std::to_string(length));
  *card = 77;
  return 0;
}

#ifndef TL_BSITEST_SPARSE
PROVIDER int32_t gscBsiUtilDisconnect(uint32_t) { return 0; }

PROVIDER int32_t gscBsiUtilPassthru(uint32_t, const uint8_t*, uint32_t, uint8_t* response, uint32_t* length) {
  const uint32_t reported = EnvNumber("TL_BSITEST_PASSTHRU", 3);
  // The loop stops at the caller's room, yet the full figure is reported: with room 2 and the
  // default 3, bytes 90 91 are written and *length becomes 3, still with status 0.
  for (uint32_t i = 0; i < reported && i < *length; ++i) response[i] = static_cast<uint8_t>(0x90 + i);
  *length = reported;
  return 0;
}
#endif

PROVIDER int32_t gscBsiUtilAcquireContext(uint32_t, const char*, uint32_t, const AuthenticatorRecord* records,
                                          uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const AuthenticatorRecord& r = records[i];
    // strnlen stops at the end of the field, so a value without a zero byte is measured within its
    // bounds.
    Log("acquire type=" + std::to_string(r.accessMethodType) + " reference=" + std::to_string(r.keyIdOrReference) +
        " length=" + std::to_string(r.valueLength) + " text=" + std::to_string(strnlen(r.value, sizeof r.value)));
  }
  return 0;
}

PROVIDER int32_t gscBsiUtilBeginTransaction(uint32_t, uint8_t blocking) {
  Log("begin blocking=" + std::to_string(blocking));
  return 0;
}

PROVIDER int32_t gscBsiUtilGetCardProperties(uint32_t, uint8_t* cuid, uint32_t* length, uint32_t* capability) {
  const uint8_t identifier[5] = {0xC0, 0xFF, 0xEE, 0x01, 0x00};
  // Optional, and set on the size query as well as on the fetch.
  if (capability != nullptr) *capability = 7;
  return Answer(identifier, sizeof identifier, cuid, length);
}

PROVIDER int32_t gscBsiUtilGetExtendedErrorText(uint32_t, char* text) {
  std::strcpy(text, "no error");
  return 0;
}

PROVIDER int32_t gscBsiUtilGetReaderList(uint8_t* out, uint32_t* length) {
  static const char kWhole[] = "Reader A\0Reader B\0";  // with the array's zero: an empty name ends it
  const bool cut = std::getenv("TL_BSITEST_READERS") != nullptr;
  // The whole list is 19 bytes: 9 for each name with its zero, and the closing one. 17 ends right
  // after the "B". Any value of the variable selects the cut, not just "cut".
  return Answer(reinterpret_cast<const uint8_t*>(kWhole), cut ? 17 : sizeof kWhole, out, length);
}

PROVIDER int32_t gscBsiUtilGetVersion(uint8_t* out, uint32_t* length) {
  const std::string text = std::string("Tolvane test provider ") + TL_BSITEST_NAME;
  // The extra byte is the terminator, which c_str() guarantees is there to copy.
  return Answer(reinterpret_cast<const uint8_t*>(text.c_str()), static_cast<uint32_t>(text.size() + 1), out, length);
}

PROVIDER int32_t gscXsiUtilGetCuid(uint32_t, uint8_t* out, uint32_t* length) {
  const uint8_t cuid[2] = {0x0A, 0xFF};
  return Answer(cuid, sizeof cuid, out, length);
}

PROVIDER int32_t gscXsiUtilGetCardATR(uint32_t, uint8_t* out, uint32_t* length) {
  const uint8_t atr[4] = {0x3B, 0x88, 0x80, 0x01};
  return Answer(atr, sizeof atr, out, length);
}

PROVIDER int32_t gscXsiUtilGetCardManagerState(uint32_t, int32_t* state) {
  *state = 5;
  return 0;
}
