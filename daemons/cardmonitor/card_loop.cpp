// The card loop: the first reader's card state, read through pcsc-lite's
// SCard* ABI, and the action on a removal.
#include <unistd.h>
#include <winscard.h>

#include <string>
#include <vector>

#include "monitor.h"
#include "tl/readerstate.h"

namespace tl::cardmonitor {

namespace {

constexpr DWORD kListBuffer = 1024;

using pcsc::ClassifyReaderState;
using pcsc::ReaderState;

// Answers that mean the PC/SC service behind the context went away (pcscd
// stopped or restarted): the context is released and a new one established.
bool ServiceGone(LONG rc) {
  return rc == SCARD_E_NO_SERVICE || rc == SCARD_E_SERVICE_STOPPED || rc == SCARD_E_INVALID_HANDLE;
}

// A card status from a classified reader state; kCardFailure for neither.
CardStatus StatusOf(ReaderState state) {
  switch (state) {
    case ReaderState::kPresent:
    case ReaderState::kPresentInUse:
      return kCardPresent;
    case ReaderState::kEmpty:
      return kNoCard;
    case ReaderState::kNeither:
      break;
  }
  return kCardFailure;
}

}  // namespace

bool Monitor::EnsureContext() {
  if (haveContext_) return true;
  SCARDCONTEXT context = 0;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
  context_ = static_cast<intptr_t>(context);
  haveContext_ = true;
  return true;
}

void Monitor::ReleaseContext() {
  if (!haveContext_) return;
  haveContext_ = false;
  SCardReleaseContext(static_cast<SCARDCONTEXT>(context_.load()));
}

bool Monitor::RenewIfStale(long rc) {
  if (!ServiceGone(rc)) return false;
  ReleaseContext();
  EnsureContext();
  return true;
}

CardStatus Monitor::GetCardStatus(bool wait) {
  // A context renewed once in this call that fails again is a failure.
  int renewals = 0;
  auto renewed = [&](LONG rc) { return renewals++ == 0 && RenewIfStale(rc); };
  for (;;) {
    if (stopping()) return kStopping;
    if (!EnsureContext()) return kCardFailure;
    const SCARDCONTEXT context = static_cast<SCARDCONTEXT>(context_.load());

    // 1. The reader list: 1024 bytes, else the size the service asks for.
    std::vector<char> readers(kListBuffer);
    DWORD size = kListBuffer;
    LONG rc = SCardListReaders(context, nullptr, readers.data(), &size);
    if (rc != SCARD_S_SUCCESS && rc != SCARD_E_NO_READERS_AVAILABLE && !ServiceGone(rc)) {
      size = 0;
      rc = SCardListReaders(context, nullptr, nullptr, &size);
      if (rc != SCARD_S_SUCCESS || size <= kListBuffer) {
        if (rc == SCARD_S_SUCCESS) rc = SCARD_F_INTERNAL_ERROR;
      } else {
        readers.assign(size, '\0');
        rc = SCardListReaders(context, nullptr, readers.data(), &size);
      }
    }
    if (ServiceGone(rc)) {
      if (!renewed(rc) || !haveContext_) return kCardFailure;
      continue;
    }
    // 2. No reader (pcsc-lite answers SCARD_E_NO_READERS_AVAILABLE).
    if (rc == SCARD_E_NO_READERS_AVAILABLE) return kNoReader;
    if (rc != SCARD_S_SUCCESS) return kCardFailure;
    readers.push_back('\0');
    std::string first(readers.data());
    if (first.empty()) return kNoReader;

    // 3. The first reader's state, at once.
    SCARD_READERSTATE record = {};
    record.szReader = first.c_str();
    record.dwCurrentState = SCARD_STATE_UNAWARE;
    rc = SCardGetStatusChange(context, 0, &record, 1);
    if (ServiceGone(rc)) {
      if (!renewed(rc) || !haveContext_) return kCardFailure;
      continue;
    }
    // 4. A failed look: at once with wait, else list again after a pause.
    if (rc != SCARD_S_SUCCESS && rc != SCARD_E_READER_UNAVAILABLE) {
      if (wait) return kCardFailure;
      if (!Pause(timing_.retryPause)) return kStopping;
      continue;
    }

    // 5. Present or empty; neither (unavailable, mute ...): list again
    // after a pause rather than at full speed.
    CardStatus status = StatusOf(ClassifyReaderState(static_cast<uint32_t>(record.dwEventState)));
    if (status == kCardFailure) {
      if (!Pause(timing_.retryPause)) return kStopping;
      continue;
    }
    // 6. A new state is answered at once.
    if (wait || status != previousStatus_) {
      previousStatus_ = status;
      return status;
    }
    // 7. The same state: wait for a change from the state just read (its
    // in-use bits and event counter included, so pcsc-lite does not answer
    // at once while another application holds the card).
    record.dwCurrentState = record.dwEventState;
    rc = SCardGetStatusChange(context, static_cast<DWORD>(timing_.changeWait.count()), &record, 1);
    if (stopping()) return kStopping;
    // 8. A failed wait: list again (a renewed context at once).
    if (rc != SCARD_S_SUCCESS && rc != SCARD_E_TIMEOUT) {
      if (ServiceGone(rc)) {
        if (!renewed(rc) || !haveContext_) return kCardFailure;
        continue;
      }
      if (!Pause(timing_.retryPause)) return kStopping;
      continue;
    }
    status = StatusOf(ClassifyReaderState(static_cast<uint32_t>(record.dwEventState)));
    if (status != kCardFailure) return status;
    // A mute or unavailable card: a new first look after a pause.
    if (!Pause(timing_.retryPause)) return kStopping;
  }
}

bool Monitor::ActOnCardRemoval() {
  // Counted once the action is done.
  struct Count {
    std::atomic<int>& actions;
    ~Count() { ++actions; }
  } count{removalActions_};
  bool act = false;
  bool lock = false;
  uint32_t behavior = kBehaviorNothing;
  {
    std::lock_guard state(stateMutex_);
    act = flags_.authenticationWithCard && !flags_.systemSleep;
    flags_.authenticationWithCard = false;
    if (act) {
      behavior = behavior_.Refresh();
      if (behavior == kBehaviorLockScreen) {
        flags_.askForPassword = desktop_.AsksForPassword();
        lock = !flags_.changePinRunning && !flags_.screenSaverActivated && flags_.askForPassword;
      }
    }
  }
  if (!act) return false;
  const bool acts = behavior == kBehaviorLogOut || (behavior == kBehaviorLockScreen && lock);
  if (acts && !desktop_.HasOwnSession()) {
    static const char kNoSession[] =
        "tlcardmonitor: the card was removed, but there is no login session of this user to lock or end\n";
    (void)!write(STDERR_FILENO, kNoSession, sizeof kNoSession - 1);
    return false;
  }
  switch (behavior) {
    case kBehaviorLockScreen:
      // Only a screen saver that will ask for a password is started.
      if (lock) desktop_.StartScreenSaver();
      return false;
    case kBehaviorLogOut:
      return desktop_.LogOut();
    default:
      return false;
  }
}

bool Monitor::WaitForStartBarrier() {
  std::unique_lock lock(barrierMutex_);
  barrierChanged_.wait(lock, [this] { return barrierReleased_ || stopping(); });
  return !stopping();
}

bool Monitor::Pause(milliseconds duration) {
  std::unique_lock lock(barrierMutex_);
  return !barrierChanged_.wait_for(lock, duration, [this] { return stopping(); });
}

void Monitor::RunCardLoop() {
  struct InLoop {
    std::atomic<bool>& flag;
    explicit InLoop(std::atomic<bool>& f) : flag(f) { flag = true; }
    ~InLoop() { flag = false; }
  } inLoop(inCardLoop_);
  // Without pcscd the loop waits for it rather than ending: a monitor that
  // ended would leave the session unlocked at the next card removal.
  bool toldWaiting = false;
  while (!EnsureContext()) {
    if (!toldWaiting) {
      static const char kWaiting[] = "tlcardmonitor: the PC/SC service cannot be reached; waiting for it\n";
      (void)!write(STDERR_FILENO, kWaiting, sizeof kWaiting - 1);
      toldWaiting = true;
    }
    if (!Pause(timing_.failurePause)) return;
  }
  if (stopping()) return;

  // The first look; no reader or no card is acted on once the session
  // marker has been read.
  CardStatus status = GetCardStatus(true);
  bool armed = status == kCardPresent;
  if (status == kNoReader || status == kNoCard) {
    if (!WaitForStartBarrier()) return;
    (void)ActOnCardRemoval();
  }

  for (;;) {
    armed_ = armed;
    status = GetCardStatus(false);
    ++loopRounds_;
    switch (status) {
      case kCardPresent:
        armed = true;
        break;
      case kNoCard:
        if (armed) {
          if (!WaitForStartBarrier()) return;
          if (ActOnCardRemoval()) return;  // the log-out is under way
        }
        armed = false;
        break;
      case kNoReader: {
        bool loggedOut = false;
        if (armed) {
          if (!WaitForStartBarrier()) return;
          loggedOut = ActOnCardRemoval();
        }
        if (!Pause(timing_.noReaderPause) || loggedOut) return;
        armed = false;
        break;
      }
      case kStopping:
        return;
      default:
        if (!Pause(timing_.failurePause)) return;
        break;
    }
  }
}

}  // namespace tl::cardmonitor
