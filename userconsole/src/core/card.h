// TLCard: what the console knows about one card (the texts of the card view,
// the card's kind, its PIN state and policy, and its personal-information
// objects), and the small PIN value types the card model and the dialogs
// share.
//
// The personal-information objects are shared: a copy of a snapshot (the
// copy a result event carries, the reader's copy) holds the same objects,
// and each object is deleted once, when the last snapshot holding it lets
// it go. Reset lets go of them.
#pragma once

#include <QString>
#include <memory>

class TLDemographicDataList;
class TLPIVCardholderUniqueIdentifier;
class TLPIVCardholderFacialImage;
class TLPIVPrintedInformation;
class TLPIVCardholderFingerPrints;

// The PIN state of a card.
enum TLPinStatus : int {
  kPinNotInitialized = 0,
  kPinLocked = 1,
  kPinLoginNeeded = 2,
  kPinVerified = 3,
  kPinInvalidId = 4,  // kept by the properties task only when the card manager is locked
  kPinOtherError = 5,  // any other error, or no connection
};

// The PIN rules the PIN-change dialogs show and check.
struct TLPinPolicy {
  bool enabled = false;  // false when no rule applies
  int minLength = -1;    // -1: none
  int maxLength = -1;
  bool weakCheck = false;
  bool digitsOnly = false;
};

// The outcome the PIN-change dialogs show.
enum TLChangePinStatus : int {
  kPinChanged = 1,
  kPinChangeAuthFailed = 2,
  kPinChangeNoCard = 3,
  kPinChangeCardLocked = 4,
  kPinChangeOtherError = 5,
};

// Card flags.
inline constexpr int kCardFlagCac = 1;
inline constexpr int kCardFlagPiv = 2;
inline constexpr int kCardFlagNotConnected = 8;  // set alone

class TLCard {
 public:
  // Empty texts, no objects, PIN tries 0, PIN status 5, policy disabled.
  TLCard();
  TLCard(const TLCard&) = default;
  TLCard& operator=(const TLCard&) = default;
  ~TLCard() = default;

  // Empties the texts, clears the flags, the two travelling ints, the silent
  // flag and the facial image size, and lets go of the personal-information
  // objects; the PIN tries, status and policy and the two travelling flags
  // stay.
  void Reset();

  QString userName;
  QString manufacturer;
  QString model;
  QString serialNumber;  // card identifier bytes, upper-case hex
  QString atr;           // upper-case hex
  int flags = 0;         // kCardFlag*
  std::shared_ptr<TLDemographicDataList> demographicList;
  std::shared_ptr<TLPIVCardholderUniqueIdentifier> chuid;
  std::shared_ptr<TLPIVCardholderFacialImage> facialImage;
  std::shared_ptr<TLPIVPrintedInformation> printedInformation;
  std::shared_ptr<TLPIVCardholderFingerPrints> fingerprints;
  int reserved1 = 0;  // set to 0 by the tasks; travel with the snapshot
  int reserved2 = 0;
  int pinTries = 0;   // -1: the layer holds the PIN as verified
  int pinStatus = kPinOtherError;
  bool flag1 = false;  // set by nothing; travel with the snapshot
  bool flag2 = false;
  bool silent = false;  // the silent flag the last personal-information task ended with
  int facialImageSize = 0;
  TLPinPolicy pinPolicy;
};
