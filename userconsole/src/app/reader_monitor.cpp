/*
 * Runs one background thread that turns reader and card changes into events for a receiver object.
 * Each pass first matches the known readers with the layer's list, then blocks in
 * DRXHMonitorReaders, whose answer updates the states that card events are derived from. The mutex
 * covers the stop flag and the wake condition, while the atomic context lets another thread cancel
 * the wait. StartReadersMonitor clears the stop flag before the thread runs; StopReadersMonitor
 * sets it before cancelling, so that a woken thread finds it set.
 */
#include "reader_monitor.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QWaitCondition>
#include <cstring>
#include <memory>

#include "events.h"
#include "keychain_wait.h"

QMutex glb_MonitorMutex;
std::atomic<bool> glb_MonitorStop{false};
std::atomic<int32_t> glb_hMonitorContext{-1};

namespace {

constexpr int kChanged = 5;
constexpr int kOutOfMemory = 1;
constexpr uint32_t kStateEmpty = 0x10;
constexpr uint32_t kStatePresent = 0x20;
constexpr int32_t kUnavailable = -18036;
constexpr int32_t kNoService = -18042;

QWaitCondition g_monitorWake;  // wakes a pause at the stop request
std::unique_ptr<ThreadUpdateDevice> oThreadUpdateDevice;

}  // namespace

void CDeviceState::Post(int type, const std::string& name) {
  // postEvent takes ownership of the event and delivers it in the receiver's own thread, so the
  // monitor never runs receiver code.
  QCoreApplication::postEvent(receiver_, new CEventPlugg(type, QString::fromUtf8(name.c_str())));
}

int CDeviceState::UpdateReaderState() {
  uint32_t count = 0;
  int32_t rc = DRXHGetReadersCount(&count);
  // These two codes count as an empty reader list, not as a failure, so the known readers are
  // reported removed below.
  if (rc == kUnavailable || rc == kNoService) {
    rc = 0;
    count = 0;
  }
  if (rc != 0) return rc;
  if (count == 0) {
    if (readers_.empty()) return 0;
    for (const Known& known : readers_) Post(kEventReaderRemoved, known.name);
    ResetState();
    return kChanged;
  }
  uint32_t length = 0;
  rc = DRXHGetReadersList(nullptr, &length);
  if (rc != 0) return rc;
  // The extra zero byte ends the last name even if the layer returns none.
  std::vector<char> buffer(length + 1, '\0');
  rc = DRXHGetReadersList(buffer.data(), &length);
  if (rc != 0) return rc;
  // Names one after another, walked within the returned length.
  std::vector<std::string> listed;
  // The second call may change length, so the walk is held to the bytes allocated. With "A", 0,
  // "BC", 0 the length is 5: names are taken at 0 and 2, and the walk ends at 5.
  const size_t end = std::min<size_t>(length, buffer.size() - 1);
  for (size_t at = 0; at < end && listed.size() < count;) {
    const size_t n = strnlen(buffer.data() + at, end - at);
    if (n == 0) break;
    listed.emplace_back(buffer.data() + at, n);
    at += n + 1;
  }
  std::vector<bool> isNew(listed.size(), true);
  bool changed = false;
  for (size_t i = 0; i < readers_.size();) {
    bool found = false;
    for (size_t j = 0; j < listed.size(); ++j) {
      // A listed entry matches one known reader only; what is still marked new after this loop is
      // added below.
      if (isNew[j] && listed[j] == readers_[i].name) {
        isNew[j] = false;
        found = true;
        break;
      }
    }
    if (found) {
      ++i;
      continue;
    }
    Post(kEventReaderRemoved, readers_[i].name);
    if (readers_[i].lastCardState == 32) Post(kEventCardRemoved, readers_[i].name);
    // The next reader moves into position i, so i is not advanced here.
    readers_.erase(readers_.begin() + static_cast<std::ptrdiff_t>(i));
    changed = true;
  }
  for (size_t j = 0; j < listed.size(); ++j) {
    if (!isNew[j]) continue;
    Known known;
    known.name = listed[j];
    readers_.push_back(std::move(known));
    Post(kEventReaderAdded, listed[j]);
    changed = true;
  }
  return changed ? kChanged : 0;
}

void CDeviceState::TakeWaitResult(size_t index, const DRXH_READERSTATE& state) {
  Known& known = readers_[index];
  known.state.dwCurrentState = state.dwEventState;
  known.state.dwEventState = state.dwEventState;
  known.state.cbAtr = std::min<uint32_t>(state.cbAtr, DRXH_ATR_BYTES);
  std::memcpy(known.state.rgbAtr, state.rgbAtr, DRXH_ATR_BYTES);
}

int CDeviceState::UpdateCardState() {
  for (Known& known : readers_) {
    const uint32_t current = known.state.dwCurrentState & 0xFFFF;
    // Present wins over empty, and the upper 16 bits are masked off first: 0x00010022 gives 0x0022
    // and so 32, 0x0012 gives 16. A new reader starts at 0, so one found empty differs and is
    // reported as card removed once.
    const int cardState = (current & kStatePresent) != 0 ? 32 : static_cast<int>(current & kStateEmpty);
    if (cardState == known.lastCardState) continue;
    known.lastCardState = cardState;
    if (cardState == 32) {
      Post(kEventCardInserted, known.name);
    } else {
      g_bActivateTempo.store(true);
      Post(kEventCardRemoved, known.name);
    }
  }
  return 0;
}

ThreadUpdateDevice::ThreadUpdateDevice(QObject* receiver, const TLConsoleTimings& timings)
    : receiver_(receiver), timings_(timings) {}

bool ThreadUpdateDevice::StopRequested() {
  QMutexLocker lock(&glb_MonitorMutex);
  return glb_MonitorStop.load();
}

void ThreadUpdateDevice::Pause() {
  QMutexLocker lock(&glb_MonitorMutex);
  // The flag is tested under the mutex that wait() releases as it goes to sleep, so a stop request
  // cannot slip in between the test and the sleep and lose its wake-up.
  if (!glb_MonitorStop.load()) g_monitorWake.wait(&glb_MonitorMutex, static_cast<unsigned long>(timings_.monitorPollMs));
}

void ThreadUpdateDevice::stop() {
  {
    QMutexLocker lock(&glb_MonitorMutex);
    g_monitorWake.wakeAll();
  }
  // The value -1 means that no monitor is set up, for instance during a retry; the wake-up above
  // then ends the pause instead.
  const int32_t context = glb_hMonitorContext.load();
  if (context != -1) (void)DRXHCancelMonitor(context);
}

void ThreadUpdateDevice::run() {
  int32_t context = -1;
  if (DRXHInitMonitor(&context) != 0) return;
  glb_hMonitorContext.store(context);
  CDeviceState devices(receiver_);
  std::vector<std::string> names;  // the wait array's own copies
  std::vector<DRXH_READERSTATE> waits;
  for (;;) {
    if (StopRequested()) break;
    const int update = devices.UpdateReaderState();
    if (devices.count() == 0) {
      Pause();
      continue;
    }
    // With unchanged readers the array is kept, holding the states last answered. A rebuild copies
    // those states from devices, so a newly added reader does not make the others start over.
    if (update == kChanged || waits.size() != devices.count()) {
      names.clear();
      waits.assign(devices.count(), DRXH_READERSTATE{});
      for (size_t i = 0; i < devices.count(); ++i) names.push_back(devices.name(i));
      // The pointers are taken only once names is complete, since a push_back that reallocates
      // could leave earlier szReader pointers dangling.
      for (size_t i = 0; i < devices.count(); ++i) {
        waits[i] = devices.state(i);
        waits[i].szReader = names[i].c_str();
        waits[i].pvUserData = nullptr;
      }
    }
    const int32_t rc =
        DRXHMonitorReaders(context, timings_.monitorWaitMs, waits.data(), static_cast<int32_t>(waits.size()));
    if (rc == 0) {
      for (size_t i = 0; i < waits.size(); ++i) {
        // The answered state becomes the one the next wait compares with. Index i names the same
        // reader in both lists, because nothing changes devices between the rebuild and this
        // point.
        waits[i].dwCurrentState = waits[i].dwEventState;
        devices.TakeWaitResult(i, waits[i]);
      }
      (void)devices.UpdateCardState();
    } else if (rc == -18000 || rc == -18015 || rc == -18022 || rc == kUnavailable) {
      g_bActivateTempo.store(true);
    } else {
      // The layer's monitor is lost (pcscd restarted): set it up again,
      // every poll period, until it comes back or the console stops.
      for (;;) {
        Pause();
        (void)DRXHEndMonitor(context);
        glb_hMonitorContext.store(-1);
        // The old monitor is already ended here, so returning directly leaves nothing to clean up.
        if (StopRequested()) return;
        context = -1;
        if (DRXHInitMonitor(&context) == 0) break;
      }
      glb_hMonitorContext.store(context);
    }
  }
  (void)DRXHEndMonitor(context);
  glb_hMonitorContext.store(-1);
}

void StartReadersMonitor(QObject* receiver, const TLConsoleTimings& timings) {
  {
    QMutexLocker lock(&glb_MonitorMutex);
    // Left set from an earlier stop, the flag would end the new thread on its first pass.
    glb_MonitorStop.store(false);
  }
  oThreadUpdateDevice = std::make_unique<ThreadUpdateDevice>(receiver, timings);
  oThreadUpdateDevice->start();
}

void StopReadersMonitor() {
  if (!oThreadUpdateDevice) return;
  {
    QMutexLocker lock(&glb_MonitorMutex);
    glb_MonitorStop.store(true);
  }
  // A cancel that comes before the thread reaches its wait is lost: repeat
  // it until the thread has ended.
  do {
    oThreadUpdateDevice->stop();
  } while (!oThreadUpdateDevice->wait(QDeadlineTimer(200)));
  oThreadUpdateDevice.reset();
}
