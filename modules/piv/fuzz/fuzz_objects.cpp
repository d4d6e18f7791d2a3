// PIV object and answer parsing. The first byte picks what the input is:
//   0  the answers of one GET DATA, cut into parts of 200 bytes (61 xx between
//      them, 90 00 after the last), parsed as a 53 data object;
//   1  the same parts as the answers of a GENERAL AUTHENTICATE (7C template,
//      tag 82 handed out, tag 81 asked for);
//   2  a synthesised-container buffer parsed into a profile area;
//   3  a compressed certificate (gzip member or zlib stream).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pivcore.h"

namespace {

std::vector<std::vector<uint8_t>> g_answers;
size_t g_next = 0;

uint32_t Transmit(uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t* answer, uint32_t* answerLength) {
  if (g_next >= g_answers.size()) return 6;
  const auto& a = g_answers[g_next++];
  if (a.size() > *answerLength) return 2;
  std::memcpy(answer, a.data(), a.size());
  *answerLength = static_cast<uint32_t>(a.size());
  return 0;
}
int32_t CacheOk() { return 0; }
int32_t NoLookup(const uint8_t*, uint32_t, uint32_t, uint32_t*) { return -12000; }
int32_t NoGet(uint32_t, uint32_t*, uint8_t*, uint32_t*) { return -12000; }
int32_t NoSet(uint32_t, uint32_t*, const uint8_t*, uint32_t) { return -12000; }
int32_t NoPresent(uint32_t, uint32_t*) { return -12000; }
int32_t NoFree(uint32_t*) { return -12000; }
const tl::gsc::Ports kPorts{Transmit, CacheOk, CacheOk, NoLookup, NoGet, NoSet, NoPresent, NoFree};

void CutIntoAnswers(const uint8_t* data, size_t size) {
  g_answers.clear();
  g_next = 0;
  constexpr size_t kPart = 200;
  for (size_t pos = 0;; pos += kPart) {
    const size_t n = size - pos < kPart ? size - pos : kPart;
    std::vector<uint8_t> a(data + pos, data + pos + n);
    const bool last = pos + n >= size;
    a.push_back(last ? 0x90 : 0x61);
    a.push_back(last ? 0x00 : static_cast<uint8_t>(size - pos - n));
    g_answers.push_back(std::move(a));
    if (last) break;
  }
}

DRXCARDContext Context() {
  DRXCARDContext ctx{};
  ctx.dataCacheHandle = DRXCARD_NO_CACHE_HANDLE;
  ctx.loginCacheHandle = DRXCARD_NO_CACHE_HANDLE;
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t kind = data[0] % 4;
  const uint8_t* rest = data + 1;
  const size_t restSize = size - 1;
  tl::gsc::SetPorts(&kPorts);
  DRXCARDContext ctx = Context();
  std::vector<uint8_t> out(tl::piv::kGatherSize);
  uint32_t length = static_cast<uint32_t>(out.size());
  switch (kind) {
    case 0:
      CutIntoAnswers(rest, restSize);
      (void)tl::piv::PIVGetData(&ctx, 0x5FC102, out.data(), &length);
      break;
    case 1: {
      CutIntoAnswers(rest, restSize);
      uint8_t small[16];
      uint32_t smallLength = sizeof small;
      (void)tl::piv::PIVGeneralAuthenticate(&ctx, 0x9A, 0x06, nullptr, 0, 0x82, small, &smallLength);
      g_next = 0;
      (void)tl::piv::PIVGetChallenge(&ctx, 0x9B, 0x03, out.data(), &length);
      break;
    }
    case 2: {
      uint32_t room = 1024 - 20;
      std::vector<uint8_t> area(room);
      (void)tl::piv::LoadCCCFromPIVBuffer(&ctx, rest, static_cast<uint32_t>(restSize), area.data(), &room);
      break;
    }
    default:
      (void)tl::piv::tluncompress(out.data(), &length, rest, static_cast<uint32_t>(restSize));
      break;
  }
  tl::gsc::SetPorts(nullptr);
  return 0;
}
