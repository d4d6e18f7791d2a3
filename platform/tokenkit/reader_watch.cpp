/*
 * Watches one reader on a thread and writes a byte for each change worth telling. Run waits for a
 * new event state, WatchReports turns it into bytes by comparing it with the previous state and
 * last byte, and those go to notify_. Stop must come before another Start, since assigning over a
 * running thread ends the process.
 */
#include "reader_watch.h"

#include <unistd.h>

#include "tl/readerstate.h"

namespace Tokend {
namespace {

char Reading(uint32_t state) {
  switch (tl::pcsc::ClassifyReaderState(state)) {
    case tl::pcsc::ReaderState::kPresent:
    case tl::pcsc::ReaderState::kPresentInUse: return kCardPresent;
    case tl::pcsc::ReaderState::kEmpty:
    case tl::pcsc::ReaderState::kNeither: return kCardGone;
    default: return 0;
  }
}

uint32_t EventCount(uint32_t state) { return state >> 16; }

}  // namespace

std::string WatchReports(char last, uint32_t previous, uint32_t now) {
  const char reading = Reading(now);
  // For example, count 3 then 5 with a card both times gives "EP", though the reading itself never
  // changed.
  if (reading == kCardPresent && last == kCardPresent && Reading(previous) == kCardPresent &&
      EventCount(previous) != EventCount(now))
    return {kCardGone, kCardPresent};
  if (reading == 0 || reading == last) return {};
  return {reading};
}

bool ReaderWatch::Start(const std::string& reader, int notify) {
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_) != SCARD_S_SUCCESS) return false;
  reader_ = reader;
  notify_ = notify;
  stopping_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void ReaderWatch::Stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  SCardCancel(context_);
  // The context is released only after the join, because Run uses it until it returns. A thread
  // that ended by itself still needs this join.
  thread_.join();
  SCardReleaseContext(context_);
  context_ = 0;
}

void ReaderWatch::Run() {
  SCARD_READERSTATE state{};
  state.szReader = reader_.c_str();
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  uint32_t previous = 0;
  char last = 0;
  auto report = [&](const std::string& bytes) {
    for (char byte : bytes)
      if (write(notify_, &byte, 1) == 1) last = byte;
  };
  while (!stopping_) {
    const LONG rc = SCardGetStatusChange(context_, static_cast<DWORD>(kWaitSlice.count()), &state, 1);
    if (stopping_) break;
    if (rc == SCARD_E_TIMEOUT) continue;
    if (rc != SCARD_S_SUCCESS) {
      if (last != kCardGone) report({kCardGone});
      if (rc == SCARD_E_CANCELLED || rc == SCARD_E_NO_SERVICE || rc == SCARD_E_SERVICE_STOPPED ||
          rc == SCARD_E_INVALID_HANDLE || rc == SCARD_E_UNKNOWN_READER) {
        // Not asked to stop: the daemon must hear that nothing more comes.
        if (!stopping_) report({kWatchEnded});
        break;
      }
      continue;
    }
    const auto now = static_cast<uint32_t>(state.dwEventState);
    // Handing the state back makes the next call wait for a change from it; the initial
    // SCARD_STATE_UNAWARE makes the first answer at once.
    state.dwCurrentState = state.dwEventState;
    report(WatchReports(last, previous, now));
    previous = now;
  }
}

}  // namespace Tokend
