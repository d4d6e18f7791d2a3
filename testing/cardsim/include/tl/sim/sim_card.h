// The APDU engine of a simulated card: applets registered by AID, SELECT,
// T=0 / T=1 exchange rules, fault switches and the APDU log.
//
//   auto card = tl::sim::MakeCardManagerCard(tl::sim::Model::kPiv);
//   card->AddApplet(aid, std::make_shared<MyApplet>());   // see applet.h
//   card->AddSwitch(tl::sim::Switch::Of(tl::sim::SwitchKind::kSw).OnIns(0xCA).WithSw(0x6A82));
//   card->Transmit(tl::sim::FromHex("80CA9F7F2D"));
//   tl::sim::FormatLog(card->Log());
//
// Thread-safe: one lock guards every call.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tl/sim/applet.h"
#include "tl/sim/card.h"
#include "tl/sim/log.h"
#include "tl/sim/switches.h"

namespace tl::sim {

class CardManager;

class SimCard : public Card {
 public:
  // A card with the given ATR and only a card manager (see card_manager.h)
  // registered under its AIDs and selected.
  explicit SimCard(Bytes atr);
  ~SimCard() override;

  // --- Card ---
  Bytes Atr() const override;
  void SetProtocol(int protocol) override;
  Bytes Transmit(const Bytes& command) override;
  void Reset() override;
  bool Removed() const override;
  Fault LastFault() const override;

  // --- set-up ---
  void SetAtr(Bytes atr);
  int Protocol() const;

  // Registers an applet. min_prefix 0: SELECT must name the AID exactly;
  // n > 0: a SELECT naming any prefix of the AID at least n bytes long
  // reaches it too. Several AIDs may lead to one applet.
  void AddApplet(Bytes aid, std::shared_ptr<Applet> applet, size_t min_prefix = 0);

  // The built-in card manager (always present, selected after every reset).
  CardManager& Manager();

  // Name of the selected applet ("" = none).
  std::string Selected() const;

  // Puts the card back after a kRemove switch (the reader shows it again).
  void Insert();

  // --- switches ---
  void AddSwitch(Switch s);
  void ClearSwitches();

  // --- log ---
  std::vector<LogEntry> Log() const;
  void ClearLog();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tl::sim
