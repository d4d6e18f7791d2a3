// What the daemon does when the card in the first reader goes away: every
// cached item dropped, every open PIN prompt cancelled.
#pragma once

#include <atomic>

#include "cardwatch.h"
#include "prompt.h"
#include "store.h"

namespace tl::cached {

class DropAllOnCardGone : public CardWatchSink {
 public:
  DropAllOnCardGone(Store& store, PromptPlaces& prompts) : store_(store), prompts_(prompts) {}

  void OnCardGone() override {
    store_.FreeAll();
    prompts_.CancelAll();
    ++gone_;
  }

  // How many times the card went away.
  int gone() const { return gone_; }

 private:
  Store& store_;
  PromptPlaces& prompts_;
  std::atomic<int> gone_{0};
};

}  // namespace tl::cached
