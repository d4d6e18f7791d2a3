// PIN commands of the simulated GSC-IS v2 access-control applet and the
// secure-messaging applet with its key container.
//
//   auto card = tl::sim::MakeGscV2Card();
//   tl::sim::GscPin& pin = tl::sim::AddGscPin(card);          // PIN "271828", L 8, 3 tries
//   tl::sim::GscSecureMessaging& sm = tl::sim::AddGscSecureMessaging(card);  // + the SM rule tables
//
// PIN commands (VERIFY, the state query, CHANGE, GET CHALLENGE, EXTERNAL
// AUTHENTICATE under the unlock key, RESET RETRY COUNTER, LOGOUT, the
// change-PIN flag, the unlock key) answer as a card does: 63 Cx for a wrong
// PIN, 69 83 for the try that blocks it and after. With secure messaging,
// VERIFY, CHANGE and the state query must come as CLA 84 inside the session
// (MAC checked against the chaining value, data decrypted); anything else,
// a wrong MAC or a stale chaining value answers 69 82.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "tl/sim/gscv2_aca.h"
#include "tl/sim/gscv2_card.h"
#include "tl/sim/pin.h"

namespace tl::sim {

// Fixture secrets.
extern const Bytes kGscTestPin;    // "271828"
extern const Bytes kGscNewPin;     // "161803"
extern const Bytes kGscUnlockKey;  // 16 bytes
// Fixture AIDs of the secure-messaging applet and its key container.
extern const Bytes kGscSmAid;           // A0 00 00 00 79 03 00
extern const Bytes kGscSmContainerAid;  // A0 00 00 00 79 03 01

// The PIN field of a PIN: PIN || FF to L bytes, or the last L bytes of
// DES-CBC (key = IV = "K7M2Q9W4") of the PIN zero-padded to 8-byte blocks.
Bytes GscPinField(const Bytes& pin, size_t fieldLength = 8);

struct GscSmSession;

// The PIN of the access-control applet.
class GscPin : public AcaApplet::Extension {
 public:
  GscPin(const Bytes& pin, size_t fieldLength, int maxTries);
  std::optional<Answer> Process(const Apdu& apdu, Session& session) override;
  void Reset() override;

  PinCounter& Counter() { return counter_; }
  bool Verified() const { return verified_; }
  bool ExternalAuthenticated() const { return externalAuthenticated_; }
  uint8_t ChangePinFlag() const { return changePinFlag_; }
  const Bytes& UnlockKey() const { return unlockKey_; }
  void SetUnlockKey(Bytes key) { unlockKey_ = std::move(key); }
  // Secure messaging: the session VERIFY, CHANGE and the state query need.
  void RequireSecureMessaging(std::shared_ptr<GscSmSession> session) { sm_ = std::move(session); }

 private:
  Answer Plain(const Apdu& apdu);
  size_t fieldLength_;
  PinCounter counter_;
  bool verified_ = false;
  bool externalAuthenticated_ = false;
  Bytes challenge_;
  Bytes unlockKey_;
  uint8_t changePinFlag_ = 0;
  std::shared_ptr<GscSmSession> sm_;
};

// Adds the PIN commands to the card's access-control applet.
GscPin& AddGscPin(const GscV2Card& card, const Bytes& pin = kGscTestPin, size_t fieldLength = 8, int maxTries = 3);
// The PIN that AddGscPin added (throws when none).
GscPin& GscPinOf(const GscV2Card& card);

// The card's session state as the secure-messaging applet keeps it.
struct GscSmSession {
  bool open = false;
  uint8_t keyReference = 0;
  uint8_t level = 0;
  Bytes encKey, macKey, chain;
  Bytes challenge;  // the last 24-byte session challenge
  int opened = 0;   // sessions opened so far
  int closed = 0;   // sessions closed by 84 2A
};

class GscSecureMessaging : public Applet {
 public:
  // A fresh 1024-bit key pair.
  GscSecureMessaging();
  ~GscSecureMessaging() override;
  std::string Name() const override { return "sm"; }
  Answer Process(const Apdu& apdu, Session& session) override;
  void Reset() override;

  std::shared_ptr<GscSmSession> State() const { return state_; }
  // Item 69 of the key container: flag byte || records (0x120 modulus,
  // 0x122 exponent, least significant byte first).
  Bytes PublicKeyItem(bool compressed) const;
  // Level flags the card reports for a new session (default: the key
  // reference's low bits).
  std::optional<uint8_t> levelOverride;
  // Corrupts the MAC of the next GENERAL AUTHENTICATE answer.
  bool badMacOnce = false;
  // Item 3D reports a session open (byte 1) when set.
  bool reportOpen = false;
  // The key container that AddGscSecureMessaging registers (object 0x0301).
  ContainerApplet* keyContainer = nullptr;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  std::shared_ptr<GscSmSession> state_;
};

// Adds the secure-messaging applet and its key container (item 69 stored
// plain or compressed), switches the rule tables to the SM variant and
// makes the PIN (added first when missing) require the session.
GscSecureMessaging& AddGscSecureMessaging(GscV2Card& card, bool compressedKey = false);

// Two-key Triple-DES helpers of the simulator (whole blocks).
Bytes GscTdesEcb(const Bytes& key16, const Bytes& data);
Bytes GscTdesCbc(const Bytes& key16, const Bytes& iv, const Bytes& data, bool encrypt = true);

}  // namespace tl::sim
