// Control side of the fake PC/SC library (libtl_fakepcsc.so).
//
// The library exports pcsc-lite's SCard* functions and answers them from an
// in-process model of readers and cards. A test that links tl_fakepcsc before
// any library that pulls in libpcsclite gets these symbols instead of the
// real ones, and scripts the model through the functions below:
//
//   tl::fakepcsc::Scope fake;                       // clean model per test
//   tl::fakepcsc::AddReader("Reader A");
//   tl::fakepcsc::InsertCard("Reader A", atr, [](const Bytes& c) { ... });
//   tl::fakepcsc::Inject(Fn::Transmit, SCARD_W_RESET_CARD);
//
// Behaviour follows pcsc-lite where callers can tell: every call on a
// context (or on a card handle connected through it) holds that context's
// lock, a blocking SCardGetStatusChange included; SCardCancel only ends a
// wait that is in progress; reader event states carry an event counter in
// bits 16-31; SCardListReaders without readers answers
// SCARD_E_NO_READERS_AVAILABLE.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tl/sim/card.h"

// The control functions are exported from the fake library.
#pragma GCC visibility push(default)

namespace tl::fakepcsc {

using Bytes = std::vector<uint8_t>;

// Answers one command APDU (data followed by SW1 SW2).
using Answer = std::function<Bytes(const Bytes& command)>;
// Answers one SCardControl: control code as the caller passed it, input bytes.
using ControlAnswer = std::function<Bytes(uint32_t code, const Bytes& input)>;

enum class Fn {
  EstablishContext,
  ReleaseContext,
  IsValidContext,
  ListReaders,
  ListReaderGroups,
  Connect,
  Reconnect,
  Disconnect,
  BeginTransaction,
  EndTransaction,
  Status,
  GetStatusChange,
  Control,
  Transmit,
  Cancel,
  GetAttrib,
  SetAttrib,
  FreeMemory,
};

// "SCardTransmit" for Fn::Transmit, and so on.
const char* FnName(Fn fn);

// One logged SCard* call.
struct Call {
  Fn fn;
  long handle = 0;       // context or card handle the call named
  std::string reader;    // reader the call reached, when there is one
  Bytes data;            // Transmit: the command as sent; Control: the input
  uint32_t detail = 0;   // Transmit: protocol of the send PCI; Control: code;
                         // Connect/Reconnect: preferred protocols;
                         // GetStatusChange: time-out
  long result = 0;       // what the call answered
  bool reached_card = false;  // Transmit/Control: the card or reader saw it
};

// Forgets every reader, card, card handle, injected result, control answer
// and log line. Contexts stay valid: a library under test may keep one for
// the whole process.
void Reset();

// RAII: Reset() at construction and at destruction.
class Scope {
 public:
  Scope() { Reset(); }
  ~Scope() { Reset(); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

// Readers appear and disappear; both count as reader-list events and wake
// waits on "\\?PnP?\Notification". Card handles on a removed reader answer
// SCARD_E_READER_UNAVAILABLE.
void AddReader(const std::string& name);
void RemoveReader(const std::string& name);

// Protocol masks a card offers (SCARD_PROTOCOL_T0 1, SCARD_PROTOCOL_T1 2).
// A connect negotiates the lowest protocol both sides offer.
inline constexpr uint32_t kT0 = 1;
inline constexpr uint32_t kT1 = 2;

// Puts a card into a reader (adding the reader when it does not exist yet).
// The reader's event counter grows and blocked waits wake up. After each
// command the fake asks the card: Removed() takes it out of the reader
// (SCARD_W_REMOVED_CARD); LastFault() kReset answers SCARD_W_RESET_CARD and
// every handle on the card sees the reset until it reconnects; kMute answers
// SCARD_E_NOT_TRANSACTED, as pcsc-lite does when the reader gets no answer.
void InsertCard(const std::string& reader, std::shared_ptr<sim::Card> card,
                uint32_t protocols = kT1);
// A scripted card: a fixed ATR and a function from command to answer.
void InsertCard(const std::string& reader, const Bytes& atr, Answer answer,
                uint32_t protocols = kT1);
// Takes the card out: handles on it answer SCARD_W_REMOVED_CARD from now on,
// even after a new card is inserted.
void RemoveCard(const std::string& reader);
// Another application reset the card: every handle on it answers
// SCARD_W_RESET_CARD until it is reconnected.
void ResetCard(const std::string& reader);
// Extra state bits reported for the reader (e.g. SCARD_STATE_MUTE); a change
// counts as an event.
void SetStateFlags(const std::string& reader, uint32_t flags);
// Answers SCardControl on the reader; without one SCardControl answers
// SCARD_E_UNSUPPORTED_FEATURE.
void SetControlAnswer(const std::string& reader, ControlAnswer answer);

// The next `times` calls of fn answer `result` without doing anything else
// (they are logged with that result).
void Inject(Fn fn, long result, int times = 1);

// Every SCard* call since the last Reset()/ClearLog(), in order.
std::vector<Call> Log();
void ClearLog();
// Calls of one function in the log.
std::vector<Call> Calls(Fn fn);
// Commands that reached the card in this reader, in order.
std::vector<Bytes> Sent(const std::string& reader);

// The reader's event counter (bits 16-31 of its event state).
uint32_t EventCounter(const std::string& reader);
// Number of SCardGetStatusChange calls blocked right now.
int BlockedWaits();
// Polls until at least n waits are blocked; false when the bound passes.
bool WaitForBlockedWaits(int n, std::chrono::milliseconds bound = std::chrono::seconds(20));
// Contexts established and not yet released.
int OpenContexts();

}  // namespace tl::fakepcsc

#pragma GCC visibility pop
