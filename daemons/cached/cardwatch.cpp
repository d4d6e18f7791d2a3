/*
 * Follows the first reader that PC/SC lists, on a thread of its own, and tells the sink when a
 * card seen there is gone. Run() loops over GetCardStatus(), which may block for its answer, and
 * turns a step from present to empty or to no reader into one OnCardGone() call, made on the watch
 * thread. Stop() has two kinds of wait to end: wake_ cuts a Pause() short, SCardCancel a blocked
 * status call.
 */
#include "cardwatch.h"

#include <winscard.h>

#include <string>
#include <vector>

namespace tl::cached {

CardWatch::CardWatch(CardWatchSink& sink, CardWatchTiming timing) : sink_(sink), timing_(timing) {}

CardWatch::~CardWatch() { Stop(); }

void CardWatch::Start() {
  stopping_ = false;
  done_ = false;
  thread_ = std::thread([this] { Run(); });
}

void CardWatch::Stop() {
  {
    // Set under mutex_, so Pause() cannot test the flag, miss the notify and then sleep its full
    // time.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A cancel reaches only a wait in progress: repeat until the thread ends.
  if (!thread_.joinable()) return;
  for (;;) {
    if (haveContext_) SCardCancel(static_cast<SCARDCONTEXT>(context_.load()));
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, std::chrono::milliseconds(20), [this] { return done_; })) break;
  }
  thread_.join();
}

bool CardWatch::Pause(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !wake_.wait_for(lock, duration, [this] { return stopping(); });
}

void CardWatch::Run() {
  SCARDCONTEXT context = 0;
  if (Pause(timing_.startDelay) &&
      SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) == SCARD_S_SUCCESS) {
    // Stored before haveContext_ goes up, so Stop() does not cancel with the initial 0.
    context_ = static_cast<intptr_t>(context);
    haveContext_ = true;
    // The starting state: a card already in the reader counts as seen, so its removal is reported.
    bool present = GetCardStatus(true) == kCardPresent;
    while (!stopping()) {
      Status status = GetCardStatus(false);
      switch (status) {
        case kCardPresent:
          present = true;
          break;
        case kReaderEmpty:
          // The flag allows one report per removal: present, empty, empty calls the sink at the
          // first empty only.
          if (present) sink_.OnCardGone();
          present = false;
          break;
        case kNoReader:
          if (present) sink_.OnCardGone();
          present = false;
          Pause(timing_.noReaderPause);
          break;
        case kFailure:
          Pause(timing_.failurePause);
          break;
        case kStopped:
          break;
      }
      ++rounds_;
    }
    SCardReleaseContext(context);
  }
  // Reached also when the start delay was cut short or no context came, since Stop() joins only
  // after done_.
  std::lock_guard<std::mutex> lock(mutex_);
  haveContext_ = false;
  done_ = true;
  wake_.notify_all();
}

CardWatch::Status CardWatch::GetCardStatus(bool firstCall) {
  const SCARDCONTEXT context = static_cast<SCARDCONTEXT>(context_.load());
  for (;;) {
    if (stopping()) return kStopped;

    // 1. The reader list; no reader is its own answer, not a failure.
    std::vector<char> readers(1024);
    DWORD size = static_cast<DWORD>(readers.size());
    LONG rc = SCardListReaders(context, nullptr, readers.data(), &size);
    if (rc == SCARD_E_INSUFFICIENT_BUFFER) {
      // More than 1024 bytes of names: ask for the size needed, then fetch again.
      size = 0;
      rc = SCardListReaders(context, nullptr, nullptr, &size);
      if (rc == SCARD_S_SUCCESS) {
        readers.assign(size, '\0');
        rc = SCardListReaders(context, nullptr, readers.data(), &size);
      }
    }
    if (rc == SCARD_E_NO_READERS_AVAILABLE) return kNoReader;
    if (rc != SCARD_S_SUCCESS) {
      if (firstCall) return kFailure;
      if (!Pause(timing_.failurePause)) return kStopped;
      continue;
    }
    // Guarantees a terminator, so an empty list reads as an empty name. The names lie one after
    // another, each ended by a zero, so the string holds just the first.
    readers.push_back('\0');
    std::string first(readers.data());
    if (first.empty()) return kNoReader;

    // 2. The first reader's state, at once.
    SCARD_READERSTATE state = {};
    state.szReader = first.c_str();
    // Unaware with a timeout of 0 makes the call report the current state without waiting.
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    rc = SCardGetStatusChange(context, 0, &state, 1);
    if (rc == SCARD_E_NO_READERS_AVAILABLE || rc == SCARD_E_UNKNOWN_READER) return kNoReader;
    if (rc != SCARD_S_SUCCESS && rc != SCARD_E_READER_UNAVAILABLE) {
      if (firstCall) return kFailure;
      if (!Pause(timing_.failurePause)) return kStopped;
      continue;
    }

    // 3. Classify, 4. answer a new value, 5. else wait for a change.
    for (;;) {
      ReaderState reading = ClassifyReaderState(static_cast<uint32_t>(state.dwEventState));
      Status value;
      if (reading == ReaderState::kEmpty) {
        value = kReaderEmpty;
      } else if (reading == ReaderState::kPresent || reading == ReaderState::kPresentInUse) {
        value = kCardPresent;
      } else {
        break;  // neither: list again after a short pause
      }
      if (firstCall || value != last_) {
        last_ = value;
        return value;
      }
      if (stopping()) return kStopped;
      // The state just read becomes the known one, so the next call blocks until the reader
      // differs from it or changeWait runs out. After a timeout an idle card or empty reader is
      // answered again, which completes a round in Run().
      state.dwCurrentState = state.dwEventState;
      rc = SCardGetStatusChange(context, static_cast<DWORD>(timing_.changeWait.count()), &state, 1);
      if (stopping()) return kStopped;
      if (rc == SCARD_E_NO_READERS_AVAILABLE || rc == SCARD_E_UNKNOWN_READER) return kNoReader;
      if (rc != SCARD_S_SUCCESS && rc != SCARD_E_TIMEOUT) break;
      reading = ClassifyReaderState(static_cast<uint32_t>(state.dwEventState));
      if (reading == ReaderState::kPresent) {
        last_ = kCardPresent;
        return kCardPresent;
      }
      if (reading == ReaderState::kEmpty) {
        last_ = kReaderEmpty;
        return kReaderEmpty;
      }
      if (reading == ReaderState::kNeither) break;
      // In use: keep waiting from the state just read.
    }
    // Reached when the state was neither full nor empty or the wait failed; the pause keeps the
    // relisting from spinning.
    if (!Pause(timing_.neitherPause)) return kStopped;
  }
}

}  // namespace tl::cached
