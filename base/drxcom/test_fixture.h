// Fixture of the drxcom API tests: a clean fake PC/SC and one context.
#pragma once

#include <gtest/gtest.h>
#include <reader.h>
#include <winscard.h>

#include <string>

#include "drxcom.h"
#include "tl/fakepcsc.h"

namespace drxtest {

namespace fake = tl::fakepcsc;
using fake::Bytes;
using fake::Fn;

// Sample ATR the tests pass when they insert a card.
inline const Bytes kAtr = {0x3B, 0x02, 0x14, 0x50};

// A card that answers every command with 90 00.
inline Bytes Ok(const Bytes&) { return {0x90, 0x00}; }

// SetUp opens ctx_ and TearDown releases whatever ctx_ then holds, so a test may release it and
// establish a new one into the same member. The fake is a member, so it exists before SetUp and
// outlives TearDown.
class DrxcomTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(drxcomEstablishContext(&ctx_), DRXCOM_SUCCESS); }
  void TearDown() override { drxcomReleaseContext(ctx_); }

  VirtualCardDataID Connect(const char* reader, uint32_t protocols = 0) {
    VirtualCardDataID card = -1;
    EXPECT_EQ(drxcomCardConnectProtocol(ctx_, &card, DRXCOM_SHARE_SHARED, protocols, reader), DRXCOM_SUCCESS);
    return card;
  }

  DRXCOMRESULT Transmit(VirtualCardDataID card, const Bytes& cmd, Bytes* answer = nullptr, uint32_t room = 300) {
    // A room of 0 still gets one byte, so the pointer handed over is a real buffer while the
    // length stays 0.
    Bytes out(room ? room : 1);
    uint32_t length = room;
    DRXCOMRESULT rc = drxcomCardTransmit(ctx_, card, cmd.data(), static_cast<uint32_t>(cmd.size()), out.data(),
                                         &length);
    // After a failure the length need not count answer bytes, so the answer becomes empty.
    if (answer) answer->assign(out.begin(), out.begin() + (rc == DRXCOM_SUCCESS ? length : 0));
    return rc;
  }

  fake::Scope fake_;
  DRXCOMCONTEXT ctx_ = 0;
};

}  // namespace drxtest
