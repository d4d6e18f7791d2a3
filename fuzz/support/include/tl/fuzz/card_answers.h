// What a target that feeds card answers to a card module keeps for its whole
// run: the fake ports of the module's unit tests (`Ports`, e.g.
// tl::gsc::testing::FakePorts) with a scripted card in front of a simulated
// one. Input of such a target: a path byte, a skip byte (commands left to
// the simulated card first), then the script (tl/fuzz/scripted_card.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "tl/fuzz/scripted_card.h"
#include "tl/sim/sim_card.h"

namespace tl::fuzz {

template <class Ports>
struct CardAnswers {
  explicit CardAnswers(std::shared_ptr<sim::SimCard> behind)
      : sim(std::move(behind)), card(std::make_shared<ScriptedCard>(sim)) {
    ports.SetCard(card);
  }

  // Starts one input: the card reset, its log cleared (a log that grows
  // makes libFuzzer scan for leaks after every run), the cache emptied and
  // the script set. False for an input of fewer than two bytes.
  bool Start(const uint8_t* data, size_t size) {
    if (size < 2) return false;
    card->Reset();
    sim->ClearLog();
    ports.items.clear();
    ports.handles.clear();
    card->SetScript({data + 2, size - 2}, data[1]);
    return true;
  }

  Ports ports;
  std::shared_ptr<sim::SimCard> sim;
  std::shared_ptr<ScriptedCard> card;
};

}  // namespace tl::fuzz
