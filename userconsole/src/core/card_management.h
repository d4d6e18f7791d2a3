// TLCardManagement: the console's card session, one card-service connection
// to the card in one named reader, with the snapshot (TLCard) the console
// fills while it talks to that card. Every operation is a thin synchronous
// wrapper over DRXH* calls; PIN operations name PIN 1, the card's PIN.
// Results are DRXH_* codes (0 on success); DRXH_ERROR without a connection.
// A session is used by one thread at a time and has no lock of its own.
#pragma once

#include <QString>
#include <cstdint>

#include "card.h"
#include "drxhat.h"

class TLCardManagement {
 public:
  TLCardManagement();
  explicit TLCardManagement(const QString& reader);
  // Neither disconnects nor ends the card-service connection: a session is
  // destroyed only while it is not connected.
  ~TLCardManagement() = default;
  TLCardManagement(const TLCardManagement&) = delete;
  TLCardManagement& operator=(const TLCardManagement&) = delete;

  // A different name resets the snapshot and forgets the handle (without
  // DRXHDisconnect: re-bind only while not connected); the same name keeps
  // both.
  void setReader(const QString& reader);
  // Resets the snapshot and forgets the handle; the reader name stays.
  void Reset();

  // Opens the session: 0 when already connected; a held handle is used again;
  // else DRXHConnect, whose failure leaves the session closed with no handle
  // (a handle the layer wrote on failure is disconnected).
  int Connect();
  // Closes one open; the last one disconnects and answers DRXHDisconnect's
  // result.
  int Disconnect();

  // PINs are sent as their ASCII bytes (wiped after the call); a PIN with a
  // character outside ASCII is refused with DRXH_BAD_PARAM.
  int Login(const QString& pin);
  int LoginDialog();  // the layer asks for the PIN
  int Logout();
  int ChangePIN(const QString& current, const QString& next);
  int ChangePINDialog();  // the layer asks for both PINs
  // The unlock response is the unlock code's 16 hex digits as 8 bytes;
  // another text is refused with DRXH_BAD_PARAM.
  int UnlockPIN(const QString& unlockCode, const QString& next);

  // A TLPinStatus: 5 without a connection (tries untouched), else the state
  // DRXHPinVerifiedCheck answers; tries receive the tries left (-1 when the
  // layer holds the PIN as verified). A PIN not verified with no try left is
  // locked: some cards answer a blocked PIN as a wrong one with 0 tries.
  int GetPINStatus(int* tries);
  // The PIN status after a login or PIN change that failed with result:
  // locked when the layer said so, else as GetPINStatus reads it.
  int PinStatusAfterFailure(int result, int* tries);

  bool IsForceChangePINActivated();
  bool IsWeakPINCheckActivated();
  int GetMinPINLen(int* length);  // DRXH_BAD_PARAM for null; -1: no rule
  int GetMaxPINLen(int* length);
  bool IsAlphaPINCheckActivated() const;  // CAC or PIV: digits only
  bool IsCardStandalone();                // true without a connection
  bool IsUnlockAllowed();
  bool IsClearCardAllowed();
  bool IsCardManagerLocked();
  int GetKeyConfiguration(int* minSize, int* maxSize);
  // 0 card present, 1 no card, 3 reader unavailable or unknown, 2 other.
  int GetReaderState() const;
  // The PIN rules from the card's policy and the snapshot's card flags,
  // stored in the snapshot and returned.
  TLPinPolicy getPinPolicy();

  TLCard& card() { return card_; }
  const TLCard& card() const { return card_; }
  DRXHCnxHandle handle() const { return handle_; }
  const QString& reader() const { return reader_; }
  bool isConnected() const { return connected_; }
  int useCount() const { return useCount_; }

 private:
  TLCard card_;
  DRXHCnxHandle handle_ = DRXH_NO_CONNECTION;
  QString reader_;
  bool connected_ = false;
  int useCount_ = 0;
};
