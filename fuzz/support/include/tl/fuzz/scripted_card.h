// A simulated card whose answers are a script of raw bytes: the fuzz
// targets hand it to the fake ports and readers of the unit tests, so that
// the input reaches a module's or the reader driver's answer parsers.
//
// Script format: answers one after the other, each a 2-byte big-endian
// length and that many bytes (data, then SW1 SW2); a length past the end
// takes what is left. Commands that the script does not answer (the first
// `skip` ones, and all once it is spent) go to the fallback card when there
// is one, else get an empty answer, as from a mute card.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "tl/sim/card.h"

namespace tl::fuzz {

using sim::Bytes;
using sim::Card;

// Cuts a script into its answers.
std::vector<Bytes> SplitScript(std::span<const uint8_t> script);
// The script of these answers (each cut to 65535 bytes).
Bytes JoinScript(const std::vector<Bytes>& answers);

class ScriptedCard : public Card {
 public:
  explicit ScriptedCard(std::shared_ptr<Card> fallback = nullptr, Bytes atr = {0x3B, 0x00});

  // Replaces what is left of the script; the first `skip` commands from now
  // on are left to the fallback.
  void SetScript(std::span<const uint8_t> script, size_t skip = 0);
  void SetAnswers(std::vector<Bytes> answers, size_t skip = 0);
  size_t Left() const { return answers_.size(); }

  Bytes Atr() const override;
  void SetProtocol(int protocol) override;
  Bytes Transmit(const Bytes& command) override;
  void Reset() override;
  Fault LastFault() const override { return fault_; }

 private:
  std::shared_ptr<Card> fallback_;
  Bytes atr_;
  std::deque<Bytes> answers_;
  size_t skip_ = 0;
  Fault fault_ = Fault::kNone;
};

}  // namespace tl::fuzz
