// Key generation configuration, key generation on the card and in software,
// authentication codes and cryptograms, on the fake module.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "card_op.h"
#include "keygen.h"
#include "layer_fixture.h"
#include "tl/test_support.h"

namespace tl::drxh {
namespace {

using testing::kReader;
using Bytes = std::vector<uint8_t>;

// Connects to a silent card on the scripted module, which serves each test both as the card's
// answers and as the record of what the layer asked of it.
class KeyGen : public testing::LayerTest {
 protected:
  // The provider library must be linked into the test root before Start. Passing false leaves it
  // out, which is how tests get a software generator that reports no sizes and cannot make keys.
  void Open(bool provider = true) {
    if (provider) {
      ASSERT_EQ(::symlink(tl::testing::BuiltFile(TL_CAPI_DETERMINISTIC_PATH),
                          root_.Path("lib/advapi32.dll.so").c_str()),
                0);
    }
    module_ = &Module();
    module_->Reset();
    Start({FakeLibrary()});
    InsertSilentCard();
    ASSERT_EQ(DRXHConnectEx(&handle_, kReader, static_cast<uint32_t>(std::strlen(kReader)), 0, 1), 0);
    // The handle doubles as the index into the connection table here, as it does where tests read
    // L().cnx[handle_].
    hex_ = CardKeyHex(static_cast<int32_t>(handle_));
    module_->SetRight(200);  // no PIN asked in these tests
    // Connecting calls the module too. Clearing the record last lets tests count calls from zero.
    module_->ClearCalls();
  }
  // Call this after Open, which resets the module's script. Without the keysizes flag the card's
  // limits come back as -1.
  void CardSizes(uint32_t minimum, uint32_t maximum) {
    module_->SetFlag("keysizes", 1);
    module_->SetFlag("keymin", minimum);
    module_->SetFlag("keymax", maximum);
  }
  long CallCount(const std::string& entry) {
    const std::vector<std::string> calls = module_->Calls();
    return std::count(calls.begin(), calls.end(), entry);
  }
  // Counts transactions at the PC/SC level, so an unchanged count shows that a call was answered
  // without going to the card.
  size_t Transactions() const { return tl::fakepcsc::Calls(tl::fakepcsc::Fn::BeginTransaction).size(); }

  fakemodule::Script* module_ = nullptr;
  DRXHCnxHandle handle_ = DRXH_NO_CONNECTION;
  std::string hex_;
};

// ---- configuration ----------------------------------------------------------

struct ConfCase {
  const char* name;
  bool provider;
  bool connection;
  bool cardSizes;
  // In the module's numbering (0, 1, 2), whereas the expected record uses the layer's 10 and 20.
  uint32_t moduleMode;
  DRXH_KEYGEN_CONF expected;
};

class KeyGenConf : public KeyGen, public ::testing::WithParamInterface<ConfCase> {};

TEST_P(KeyGenConf, WordsFollowWhatTheCardAndTheSoftwareReport) {
  const ConfCase& c = GetParam();
  Open(c.provider);
  if (c.cardSizes) CardSizes(1024, 2048);
  module_->SetFlag("keygen.mode", c.moduleMode);
  DRXH_KEYGEN_CONF conf{};
  const int32_t rc = DRXHGetKeyGenerationConf(c.connection ? handle_ : DRXH_NO_CONNECTION, &conf);
  // Without a connection the call returns the software generator's own result, so success is
  // required only when a provider or a connection exists.
  if (c.provider || c.connection) {
    EXPECT_EQ(rc, 0);
  }
  EXPECT_EQ(conf.softwareMin, c.expected.softwareMin);
  EXPECT_EQ(conf.softwareMax, c.expected.softwareMax);
  EXPECT_EQ(conf.cardMin, c.expected.cardMin);
  EXPECT_EQ(conf.cardMax, c.expected.cardMax);
  EXPECT_EQ(conf.where, c.expected.where);
  EXPECT_EQ(conf.mode, c.expected.mode);
}

// Mode 1 is the one that yields 20; modes 0 and 2 both yield 10 although the card has sizes, so
// where and mode can differ. A card without sizes falls back to software and its mode is never
// read. With no provider either, where and mode stay 0 even though the module is set to mode 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyGenConf,
    ::testing::Values(ConfCase{"SoftwareOnly", true, false, false, 0, {512, 1024, -1, -1, 10, 10}},
                      ConfCase{"CardInModeOne", true, true, true, 1, {512, 1024, 1024, 2048, 20, 20}},
                      ConfCase{"CardInModeTwo", true, true, true, 2, {512, 1024, 1024, 2048, 20, 10}},
                      ConfCase{"CardInModeZero", true, true, true, 0, {512, 1024, 1024, 2048, 20, 10}},
                      ConfCase{"CardWithoutSizes", true, true, false, 1, {512, 1024, -1, -1, 10, 10}},
                      ConfCase{"NoProviderNoSizes", false, true, false, 1, {-1, -1, -1, -1, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyGen, DRXHGetKeyGenerationConf_NeedsTheRecord) {
  Open();
  EXPECT_EQ(DRXHGetKeyGenerationConf(handle_, nullptr), DRXH_BAD_PARAM);
}

TEST_F(KeyGen, DRXHGetKeyConfiguration_RemembersUnknownSizesAsMinusOne) {
  Open();
  int32_t minimum = 0, maximum = 0;
  ASSERT_EQ(DRXHGetKeyConfiguration(handle_, &minimum, &maximum), 0);
  EXPECT_EQ(minimum, -1);
  EXPECT_EQ(maximum, -1);
  // The -1 must reach the registry as UINT32_MAX; that stored value is what spares the card the
  // next query.
  uint32_t stored = 0;
  ASSERT_EQ(ReadDiscoveredDWordValue(hex_.c_str(), 92, &stored), 0);
  EXPECT_EQ(stored, UINT32_MAX);
  // The second call asks for the minimum alone and must find it in the registry, so no further
  // transaction may begin.
  const size_t before = Transactions();
  ASSERT_EQ(DRXHGetKeyConfiguration(handle_, &minimum, nullptr), 0);
  EXPECT_EQ(minimum, -1);
  EXPECT_EQ(Transactions(), before);
  EXPECT_EQ(DRXHGetKeyConfiguration(handle_, nullptr, nullptr), DRXH_BAD_PARAM);
}

TEST_F(KeyGen, DRXHGetKeyConfiguration_AnOutOfRangeStoredSizeIsAskedAgain) {
  Open();
  CardSizes(1024, 2048);
  // 7 lies below the smallest accepted size of 256, so it counts as missing, while the stored 2048
  // is accepted. The card is then asked and its 1024 replaces the 7 in the registry as well.
  ASSERT_EQ(WriteDiscoveredDWordValue(hex_.c_str(), 92, 7), 0);  // not a key size
  ASSERT_EQ(WriteDiscoveredDWordValue(hex_.c_str(), 93, 2048), 0);
  int32_t minimum = 0, maximum = 0;
  ASSERT_EQ(DRXHGetKeyConfiguration(handle_, &minimum, &maximum), 0);
  EXPECT_EQ(minimum, 1024);
  EXPECT_EQ(maximum, 2048);
  uint32_t stored = 0;
  ASSERT_EQ(ReadDiscoveredDWordValue(hex_.c_str(), 92, &stored), 0);
  EXPECT_EQ(stored, 1024u);
}

TEST_F(KeyGen, DRXHSetKeyGenerationMode_PassesTheModuleNumberingAndMarksTheCardModified) {
  Open();
  // Each successful mode change raises the connection's change counter by one, hence counter + 2
  // after the two calls below.
  const uint32_t counter = L().cnx[handle_].changeCounter;
  ASSERT_EQ(DRXHSetKeyGenerationMode(handle_, 20), 0);
  // The layer's 20 goes to the module as 1 and its 10 as 0. Software is always set as 0 here,
  // although a module mode of 2 is also read back as software.
  EXPECT_EQ(module_->Flag("keygen.set"), 1u);
  ASSERT_EQ(DRXHSetKeyGenerationMode(handle_, 10), 0);
  EXPECT_EQ(module_->Flag("keygen.set"), 0u);
  EXPECT_EQ(L().cnx[handle_].changeCounter, counter + 2);
}

// ---- generation ---------------------------------------------------------------

struct GenerateCase {
  const char* name;
  uint32_t moduleMode;
  int32_t result;
  bool onCard;
  bool inSoftware;
};

class Generate : public KeyGen, public ::testing::WithParamInterface<GenerateCase> {};

// Two traces tell the paths apart: a call of the module's generate entry means the card made the
// key, and an update113 record means a key made in software was written to the card. A mode the
// layer does not know must leave neither.
TEST_P(Generate, TheCardsModeChoosesWhereTheKeyIsMade) {
  Open();
  const GenerateCase& c = GetParam();
  module_->SetFlag("keygen.mode", c.moduleMode);
  uint8_t exponent[4] = {};
  uint32_t exponentLength = sizeof exponent;
  uint8_t modulus[128] = {};
  uint32_t modulusLength = sizeof modulus;
  EXPECT_EQ(DRXHGenerateKey(handle_, 0x01140001, 1024, nullptr, 0, exponent, &exponentLength, modulus, &modulusLength),
            c.result);
  EXPECT_EQ(CallCount("DRXCARDSmartCardGenerateKey"), c.onCard ? 1 : 0);
  Bytes record;
  EXPECT_EQ(module_->Bytes("update113", &record), c.inSoftware);
  // For the unknown mode the outputs hold no key, so only the result and the absence of both
  // traces are checked.
  if (c.result != DRXH_OK) return;
  EXPECT_EQ(exponentLength, 3u);
  EXPECT_EQ(modulusLength, 128u);
  if (c.onCard) {
    EXPECT_EQ(modulus[0], 0xA5);
  }
  // Modulus, five CRT numbers of half its size, the public exponent's bytes.
  if (c.inSoftware) {
    // For 1024 bits this is 128 + 320 + 3 = 451 bytes. The modulus at the front must equal the one
    // returned to the caller, which ties the written key to the reported one.
    EXPECT_EQ(record.size(), 128u + 5 * 64 + exponentLength);
    EXPECT_TRUE(std::equal(modulus, modulus + 128, record.begin()));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Generate,
                         ::testing::Values(GenerateCase{"OnCard", 1, DRXH_OK, true, false},
                                           GenerateCase{"SoftwareModeZero", 0, DRXH_OK, false, true},
                                           GenerateCase{"SoftwareModeTwo", 2, DRXH_OK, false, true},
                                           GenerateCase{"UnknownMode", 3, DRXH_ERROR, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A 1024-bit modulus takes 128 bytes and the buffer has 64. The check has to come first in both
// modes, because a key made before it would already have changed the card.
TEST_F(KeyGen, DRXHGenerateKey_TheModulusRoomIsCheckedBeforeAnyKeyIsMade) {
  Open();
  for (uint32_t mode : {0u, 1u}) {
    module_->SetFlag("keygen.mode", mode);
    uint8_t exponent[4];
    uint32_t exponentLength = sizeof exponent;
    uint8_t modulus[64];
    uint32_t modulusLength = sizeof modulus;
    EXPECT_EQ(DRXHGenerateKey(handle_, 1, 1024, nullptr, 0, exponent, &exponentLength, modulus, &modulusLength),
              DRXH_INSUFFICIENT_BUFFER);
    EXPECT_EQ(modulusLength, 128u);
  }
  // Checked after both modes: the refusals came without a single recorded module call.
  EXPECT_TRUE(module_->Calls().empty());
  uint32_t length = 0;
  // The exponent buffer is required, unlike the modulus, which the next test leaves out.
  EXPECT_EQ(DRXHGenerateKey(handle_, 1, 1024, nullptr, 0, nullptr, &length, nullptr, nullptr), DRXH_BAD_PARAM);
}

// The modulus pointers are null on purpose: DRXH_ERROR rather than DRXH_BAD_PARAM shows that the
// call got past its parameter checks. Nothing may have been written to the card.
TEST_F(KeyGen, DRXHGenerateKey_ASoftwareFailureIsTheGeneratorsCode) {
  Open(false);  // no provider
  module_->SetFlag("keygen.mode", 0);
  uint8_t exponent[4];
  uint32_t exponentLength = sizeof exponent;
  EXPECT_EQ(DRXHGenerateKey(handle_, 1, 1024, nullptr, 0, exponent, &exponentLength, nullptr, nullptr), DRXH_ERROR);
  Bytes record;
  EXPECT_FALSE(module_->Bytes("update113", &record));
}

// ---- authentication codes ------------------------------------------------------

struct TextCase {
  const char* name;
  int32_t type;
  uint32_t counter, time;
  Bytes code;
  // Counted in hex characters, two to a code byte; an odd count is rounded up to whole bytes.
  uint32_t digits;
  // When true, the letters A to F stay in the text; when false, they are replaced by the digits 0
  // to 5.
  bool digitOutput;
  int32_t result;
  const char* text;
};

class AuthCodeTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(AuthCodeTexts, Format) {
  const TextCase& c = GetParam();
  std::string text;
  ASSERT_EQ(AuthCodeText(c.type, c.counter, c.time, c.code.data(), static_cast<uint32_t>(c.code.size()), c.digits,
                         c.digitOutput, &text),
            c.result);
  if (c.result == DRXH_OK) {
    EXPECT_EQ(text, c.text);
  }
}

// Type 23 puts two digits ahead of the code, the last decimal digit of the time and that of the
// counter: 1237 gives 7 and 0x2A, which is 42, gives 2, so the text is 72ABCDEF. Type 22 has no
// such prefix. With letters mapped, FA 9E becomes 5094. Three digits round up to two bytes and
// give four characters, and six digits need three bytes, so a one-byte code is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, AuthCodeTexts,
    ::testing::Values(
        TextCase{"EventAndTime", 23, 0x2A, 1237, {0xAB, 0xCD, 0xEF, 0x01, 0x02, 0x03}, 6, true, DRXH_OK, "72ABCDEF"},
        TextCase{"HexLettersToDigits", 22, 0, 0, {0xAB, 0xCD}, 4, false, DRXH_OK, "0123"},
        TextCase{"EveryLetterMapped", 22, 0, 0, {0xFA, 0x9E}, 4, false, DRXH_OK, "5094"},
        TextCase{"OddDigitsRoundUp", 22, 0, 0, {0x12, 0x34, 0x56}, 3, true, DRXH_OK, "1234"},
        TextCase{"CodeShorterThanItsDigits", 22, 0, 0, {0x12}, 6, true, DRXH_ERROR, ""},
        TextCase{"NoDigits", 22, 0, 0, {0x12}, 0, true, DRXH_ERROR, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A shift of 33 acts as 33 mod 32 = 1 and halves the value, but exactly 32 gives 0 instead of
// leaving the time unchanged. C++ does not define shifting a 32-bit value by 32 or more, so these
// cases need handling of their own.
TEST(AuthCodeTimeShift, ShiftModThirtyTwoAndZeroAtExactlyThirtyTwo) {
  EXPECT_EQ(AuthCodeTime(0x80000000u, 0), 0x80000000u);
  EXPECT_EQ(AuthCodeTime(0x80000000u, 4), 0x08000000u);
  EXPECT_EQ(AuthCodeTime(0x80000000u, 32), 0u);
  EXPECT_EQ(AuthCodeTime(0x80000000u, 33), 0x40000000u);
}

class AuthCode : public KeyGen {
 protected:
  // Scripts a complete credential: a four-byte big-endian counter of 42, six digits and a six-byte
  // code. Each call sets all the answers again, so a test that wants a faulty one must override it
  // afterwards.
  void Credential(uint32_t family, uint32_t type) {
    module_->SetFlag("cred.scripted", 1);
    module_->SetFlag("cred.family", family);
    module_->SetFlag("cred.type", type);
    module_->SetBytes("attr150", {0x00, 0x00, 0x00, 0x2A});
    module_->SetBytes("attr157", {0x00});
    module_->SetBytes("attr154", {6});
    module_->SetBytes("attr158", {1});
    module_->SetBytes("authcode", {0xAB, 0xCD, 0xEF, 0x01, 0x02, 0x03});
  }
  // Assigns the text only on success, so after a failure it still holds the previous result. The
  // returned length does not count a terminator.
  int32_t Get(const uint8_t* challenge, uint32_t length, std::string* text) {
    char out[64] = {};
    uint32_t outLength = sizeof out;
    const int32_t rc = DRXHGetAuthCode(handle_, 0x00170001, challenge, length, out, &outLength);
    if (rc == DRXH_OK) text->assign(out, outLength);
    return rc;
  }
};

TEST_F(AuthCode, EventAndTimeCredentialBuildsItsChallengeFromCounterAndClock) {
  Open();
  Credential(0, 23);
  std::string text;
  ASSERT_EQ(Get(nullptr, 0, &text), 0);
  Bytes block;
  ASSERT_TRUE(module_->Bytes("authcode.challenge", &block));
  ASSERT_EQ(block.size(), 8u);
  EXPECT_EQ(Bytes(block.begin(), block.begin() + 4), (Bytes{0, 0, 0, 0x2A}));
  // The time comes from the running clock, so the test cannot know it beforehand. It takes the
  // value from bytes 4 to 7 of the block the module received and derives the expected first digit
  // from that.
  const uint32_t time = static_cast<uint32_t>(block[4]) << 24 | block[5] << 16 | block[6] << 8 | block[7];
  ASSERT_EQ(text.size(), 8u);
  EXPECT_EQ(text[0], static_cast<char>('0' + time % 10));
  // The 2 is the last digit of the counter, 42; the rest is the first three code bytes in hex.
  EXPECT_EQ(text.substr(1), "2ABCDEF");
  // This credential type builds its own challenge, so one supplied by the caller is refused.
  const uint8_t challenge[1] = {1};
  EXPECT_EQ(Get(challenge, 1, &text), DRXH_BAD_PARAM);
}

TEST_F(AuthCode, ChallengeShapeAndFamilyAreChecked) {
  Open();
  Credential(0, 22);
  const uint8_t challenge[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::string text;
  // Nine bytes are one too many, as the eight-byte challenge below is accepted and reaches the
  // module unchanged. The refusal comes after the properties are read but before a code is
  // requested.
  EXPECT_EQ(Get(challenge, 9, &text), DRXH_BAD_PARAM);
  EXPECT_EQ(CallCount("DRXCARDGetCredentialProperties"), 1) << "after the credential's properties were read";
  EXPECT_EQ(CallCount("DRXCARDGetAuthCode"), 0);
  ASSERT_EQ(Get(challenge, 8, &text), 0);
  EXPECT_EQ(text, "ABCDEF");
  Bytes block;
  ASSERT_TRUE(module_->Bytes("authcode.challenge", &block));
  EXPECT_EQ(block, Bytes(challenge, challenge + 8));
  // The same eight bytes that just worked now fail because of the family alone.
  Credential(1, 22);  // not a symmetric key
  EXPECT_EQ(Get(challenge, 8, &text), DRXH_BAD_PARAM);
}

TEST_F(AuthCode, ShortAnswersOfTheCardAreRefused) {
  Open();
  Credential(0, 23);
  // Type 23 needs the counter for its challenge and expects four bytes, so two are an error and
  // not a smaller number.
  module_->SetBytes("attr150", {0x00, 0x2A});  // a counter of two bytes
  std::string text;
  EXPECT_EQ(Get(nullptr, 0, &text), DRXH_ERROR);
  // Switching to type 22 also restores the full counter, so the second failure can come only from
  // the one-byte code.
  Credential(0, 22);
  module_->SetBytes("authcode", {0xAB});  // fewer bytes than six digits need
  EXPECT_EQ(Get(nullptr, 0, &text), DRXH_ERROR);
}

TEST_F(AuthCode, TooSmallAnOutputGetsTheNeededLength) {
  Open();
  Credential(0, 22);
  char out[4];
  uint32_t length = sizeof out;
  EXPECT_EQ(DRXHGetAuthCode(handle_, 1, nullptr, 0, out, &length), DRXH_INSUFFICIENT_BUFFER);
  // The failed call reports the length to allocate, six characters with no terminator counted.
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(DRXHGetAuthCode(handle_, 1, nullptr, 0, nullptr, &length), DRXH_BAD_PARAM);
}

TEST_F(AuthCode, DRXHComputeCryptogram_LengthOnlyWithoutABuffer) {
  Open();
  module_->SetBytes("authcode", {1, 2, 3, 4, 5, 6, 7, 8});
  const uint8_t data[16] = {};
  uint32_t length = 0;
  // A null buffer is a plain length query and succeeds, while a buffer that is too small fails;
  // both report the needed 8.
  ASSERT_EQ(DRXHComputeCryptogram(handle_, 0, 0, data, sizeof data, nullptr, &length), 0);
  EXPECT_EQ(length, 8u);
  uint8_t out[8];
  length = 4;
  EXPECT_EQ(DRXHComputeCryptogram(handle_, 0, 0, data, sizeof data, out, &length), DRXH_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, 8u);
  // The length is not set again here: the failed call above left it at 8, which is what lets this
  // one succeed.
  ASSERT_EQ(DRXHComputeCryptogram(handle_, 0, 0, data, sizeof data, out, &length), 0);
  EXPECT_EQ(Bytes(out, out + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(DRXHComputeCryptogram(handle_, 0, 0, data, sizeof data, out, nullptr), DRXH_BAD_PARAM);
}

}  // namespace
}  // namespace tl::drxh
