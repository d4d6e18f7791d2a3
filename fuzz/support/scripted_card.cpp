/*
 * Cuts a byte string into card answers and plays them back one per command. SetScript goes through
 * SplitScript to SetAnswers, which fills the queue that Transmit empties. Commands within the skip
 * count, or after the last answer, go to the fallback card, whose fault is then passed on.
 */
#include "tl/fuzz/scripted_card.h"

#include <algorithm>

namespace tl::fuzz {

std::vector<Bytes> SplitScript(std::span<const uint8_t> script) {
  std::vector<Bytes> answers;
  size_t pos = 0;
  while (script.size() - pos >= 2) {
    // The script 00 05 AA BB declares 5 bytes but has 2 left, so the answer is AA BB. A single
    // leftover byte ends the loop.
    const size_t n = std::min<size_t>(size_t{script[pos]} << 8 | script[pos + 1], script.size() - pos - 2);
    pos += 2;
    answers.emplace_back(script.begin() + static_cast<ptrdiff_t>(pos),
                         script.begin() + static_cast<ptrdiff_t>(pos + n));
    pos += n;
  }
  return answers;
}

Bytes JoinScript(const std::vector<Bytes>& answers) {
  Bytes script;
  for (const Bytes& a : answers) {
    const size_t n = std::min<size_t>(a.size(), 0xFFFF);
    script.push_back(static_cast<uint8_t>(n >> 8));
    script.push_back(static_cast<uint8_t>(n));
    script.insert(script.end(), a.begin(), a.begin() + static_cast<ptrdiff_t>(n));
  }
  return script;
}

ScriptedCard::ScriptedCard(std::shared_ptr<Card> fallback, Bytes atr)
    : fallback_(std::move(fallback)), atr_(std::move(atr)) {}

void ScriptedCard::SetScript(std::span<const uint8_t> script, size_t skip) {
  SetAnswers(SplitScript(script), skip);
}

void ScriptedCard::SetAnswers(std::vector<Bytes> answers, size_t skip) {
  answers_.assign(std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
  skip_ = skip;
}

Bytes ScriptedCard::Atr() const { return fallback_ ? fallback_->Atr() : atr_; }

void ScriptedCard::SetProtocol(int protocol) {
  if (fallback_) fallback_->SetProtocol(protocol);
}

Bytes ScriptedCard::Transmit(const Bytes& command) {
  fault_ = Fault::kNone;
  if (skip_ > 0) {
    --skip_;
  } else if (!answers_.empty()) {
    Bytes answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }
  if (fallback_) {
    Bytes answer = fallback_->Transmit(command);
    fault_ = fallback_->LastFault();
    return answer;
  }
  fault_ = Fault::kMute;
  return {};
}

void ScriptedCard::Reset() {
  // The queue and the skip count stay as they are, so a reset in mid-script does not replay
  // answers.
  if (fallback_) fallback_->Reset();
}

}  // namespace tl::fuzz
