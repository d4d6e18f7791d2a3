// TLCardProperties: the card's properties read through a session (kind,
// manufacturer and model, serial number, ATR, user name). Results are DRXH_*
// codes: the first failing call's, DRXH_NO_MEMORY for a block that cannot be
// had, DRXH_ERROR without a connection; the bool queries answer false on any
// failure.
#pragma once

#include <QString>

class TLCardManagement;

class TLCardProperties {
 public:
  explicit TLCardProperties(TLCardManagement& session) : session_(session) {}
  virtual ~TLCardProperties() = default;
  TLCardProperties(const TLCardProperties&) = delete;
  TLCardProperties& operator=(const TLCardProperties&) = delete;

  bool IsPIVCard();
  bool IsCACCard();
  // A failure of the length query leaves both texts untouched.
  int GetManufacturerAndModel(QString& manufacturer, QString& model);
  // The card identifier as upper-case hex; empty on failure.
  int GetSerialNumber(QString& serial);
  // The ATR of the card in the session's reader as upper-case hex (needs no
  // connection); empty on failure.
  int GetCardATR(QString& atr);
  // The user name: the value of the static credential of type 28, else
  // attribute 201 of the one of type 35; a type-28 name that differs from
  // attribute 201 is written there (the layer may prompt for the PIN).
  int GetUserName(QString& name);

 private:
  TLCardManagement& session_;
};
