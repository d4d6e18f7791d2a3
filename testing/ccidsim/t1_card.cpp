/*
 * Answers each T=1 block from the host with one block. OnBlock checks length and LRC, then acts on
 * the PCB. I-blocks gather a command, which runs on the card once its last part is in; the
 * response leaves through NextResponseBlock, and R-blocks fetch its further parts. Every answer
 * passes through Send, which keeps it for retransmission.
 */
#include "tl/sim/t1_card.h"

#include <algorithm>

namespace tl::sim {

namespace {

uint8_t Lrc(const Bytes& b, size_t n) {
  uint8_t x = 0;
  for (size_t i = 0; i < n; ++i) x ^= b[i];
  return x;
}

}  // namespace

Bytes T1CardSide::Block(uint8_t pcb, const Bytes& inf) {
  Bytes b = {0x00, pcb, static_cast<uint8_t>(inf.size())};
  b.insert(b.end(), inf.begin(), inf.end());
  b.push_back(Lrc(b, b.size()));
  return b;
}

void T1CardSide::Reset() {
  card_ns_ = host_ns_ = 0;
  ifsd_ = 32;
  command_.clear();
  response_.clear();
  sending_ = false;
  last_.clear();
  last_len_ = 0;
}

Bytes T1CardSide::Send(Bytes block) {
  // Kept before the LRC is spoilt, so a repeat is correct once corrupt_ has run down to 0.
  last_ = block;
  if (corrupt_ > 0) {
    --corrupt_;
    block.back() ^= 0x5A;
  }
  return block;
}

// The next part of the response as an I-block (M bit while more follows).
Bytes T1CardSide::NextResponseBlock() {
  // From card_ns_ 0 and ifsd_ 32, a 40-byte response goes out as PCB 0x20 with 32 bytes, then PCB
  // 0x40 with 8.
  const size_t n = std::min<size_t>(response_.size(), ifsd_);
  const bool more = n < response_.size();
  const Bytes inf(response_.begin(), response_.begin() + static_cast<std::ptrdiff_t>(n));
  const uint8_t pcb = static_cast<uint8_t>(card_ns_ << 6 | (more ? 0x20 : 0));
  card_ns_ ^= 1;
  last_len_ = n;
  sending_ = more;
  return Send(Block(pcb, inf));
}

Bytes T1CardSide::OnBlock(Card& card, const Bytes& block) {
  if (block.size() < 4 || block.size() != size_t{block[2]} + 4u || Lrc(block, block.size()) != 0) {
    return Send(Block(static_cast<uint8_t>(0x81 | host_ns_ << 4)));  // R-block, EDC error
  }
  const uint8_t pcb = block[1];
  const Bytes inf(block.begin() + 3, block.end() - 1);
  if ((pcb & 0x80) == 0) {  // I-block
    if (((pcb >> 6) & 1) != host_ns_) return Send(last_);  // already taken: answer again
    host_ns_ ^= 1;
    command_.insert(command_.end(), inf.begin(), inf.end());
    if (pcb & 0x20) return Send(Block(static_cast<uint8_t>(0x80 | host_ns_ << 4)));
    response_ = card.Transmit(command_);
    command_.clear();
    // The response waits in response_ until the host's S-response fetches it. If wtx_ is set too,
    // it waits for the next command.
    if (ifs_ != 0) {
      const uint8_t size = ifs_;
      ifs_ = 0;
      return Send(Block(0xC1, {size}));
    }
    if (wtx_ != 0) {
      const uint8_t m = wtx_;
      wtx_ = 0;
      return Send(Block(0xC3, {m}));
    }
    return NextResponseBlock();
  }
  if ((pcb & 0xC0) == 0x80) {  // R-block
    const uint8_t nr = (pcb >> 4) & 1;
    // card_ns_ flipped when the last block left, so an equal N(R) acknowledges that block, and
    // only then are its bytes dropped.
    if (sending_ && nr == card_ns_) {
      response_.erase(response_.begin(), response_.begin() + static_cast<std::ptrdiff_t>(last_len_));
      return NextResponseBlock();
    }
    return Send(last_);
  }
  switch (pcb) {  // S-blocks
    case 0xC1:  // IFS request
      if (!inf.empty()) ifsd_ = inf[0];
      return Send(Block(0xE1, inf));
    case 0xC0:  // RESYNCH request
      Reset();
      return Send(Block(0xE0));
    case 0xC2:  // ABORT request
      command_.clear();
      response_.clear();
      sending_ = false;
      return Send(Block(0xE2));
    case 0xE1:  // IFS response to our request, then the waiting response
    case 0xE3:  // WTX response
      return NextResponseBlock();
    default:
      return Send(Block(static_cast<uint8_t>(0x82 | host_ns_ << 4)));
  }
}

}  // namespace tl::sim
