// The PIN cache client against a real tlcached on a temporary root: the
// preference objects, the policy, the use windows under a stepped clock,
// store, fetch and flush per card and key reference, and the prompt (a
// script installed as the prompt program).
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cached_harness.h"
#include "drxhat.h"
#include "pincache.h"
#include "tl/test_support.h"
#include "uxcache.h"

// ---- freed-memory scan ----------------------------------------------------------
// While a pattern is armed, every block freed through operator delete is
// searched for it before it goes: a PIN copy freed unwiped is counted.
namespace {
// The pattern and its length are written before this flag is set, because any thread that frees
// memory may start comparing as soon as it reads true.
std::atomic<bool> gScan{false};
char gPattern[64];
size_t gPatternLength = 0;
std::atomic<int> gFreedWithPattern{0};

// Must run before the block is freed, while its bytes are still intact. The size is asked of
// malloc because the unsized forms of operator delete are not told it.
void ScanBlock(void* p) {
  if (p == nullptr || !gScan.load()) return;
  const size_t size = malloc_usable_size(p);
  const char* bytes = static_cast<const char*>(p);
  // Adding to i instead of subtracting from size keeps the bound right for blocks shorter than the
  // pattern, where an unsigned subtraction would wrap.
  for (size_t i = 0; i + gPatternLength <= size; ++i)
    if (std::memcmp(bytes + i, gPattern, gPatternLength) == 0) {
      // A block counts once, however many copies of the pattern it holds.
      ++gFreedWithPattern;
      return;
    }
}
}  // namespace

// Every unaligned form of allocation is replaced alongside, so that both
// ends of every block agree (a sanitizer checks the pairing). Kept out of
// line: the compiler would otherwise pair an inlined free with the
// new-expression and warn.
namespace {
// malloc(0) may return null, which the throwing operator new would take for lack of memory, so an
// empty request becomes one byte.
void* Allocate(std::size_t size) { return std::malloc(size != 0 ? size : 1); }
void Release(void* p) {
  ScanBlock(p);
  std::free(p);
}
}  // namespace

__attribute__((noinline)) void* operator new(std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // The nothrow forms report failure as null, so the result of Allocate goes straight back.
  return Allocate(size);
}
__attribute__((noinline)) void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
__attribute__((noinline)) void operator delete(void* p) noexcept { Release(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { Release(p); }
// The size passed in is ignored, so sized and unsized deletes go through the same scan.
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { Release(p); }
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept { Release(p); }
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
__attribute__((noinline)) void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

namespace tl::drxh {
namespace {

using cached::testing::DaemonProcess;

// The start value lies well above zero, so a test can step to a moment before the store without
// falling below zero.
std::atomic<uint32_t> gNow{1000000};
uint32_t SteppedClock() { return gNow.load(); }

// A view, not a copy: the pointer is good only while the string lives.
const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// What a callback saw, and what it answers.
struct Recorder {
  int calls = 0;
  // Tells a null PIN pointer from an empty PIN; both leave the pin member empty.
  bool nullPin = false;
  std::string pin;
  std::string newPin;
  uint32_t keyRef = 0;
  // Returned from the callback as the card's verdict: 0 accepts, a layer code such as
  // DRXH_BAD_AUTH refuses.
  int32_t answer = 0;
};

// Reaches the library as a void pointer, so the compiler does not check this signature against the
// one the library calls. The length is used for the copy, which keeps PINs with zero bytes whole.
int32_t Verify(void* context, const uint8_t*, uint32_t, uint32_t keyRef, const uint8_t* pin, uint32_t length) {
  auto* r = static_cast<Recorder*>(context);
  ++r->calls;
  r->keyRef = keyRef;
  r->nullPin = pin == nullptr;
  r->pin = pin != nullptr ? std::string(reinterpret_cast<const char*>(pin), length) : "";
  return r->answer;
}

int32_t Change(void* context, const uint8_t*, uint32_t, uint32_t keyRef, const uint8_t* oldPin, uint32_t oldLength,
               const uint8_t* newPin, uint32_t newLength) {
  auto* r = static_cast<Recorder*>(context);
  ++r->calls;
  r->keyRef = keyRef;
  // Both PINs are taken by length, so a cut at an embedded zero byte would show up in the
  // comparison.
  r->pin.assign(reinterpret_cast<const char*>(oldPin), oldLength);
  r->newPin.assign(reinterpret_cast<const char*>(newPin), newLength);
  return r->answer;
}

// One request: a preference object destroyed at the end.
class Request {
 public:
  // An EXPECT, because the fatal ASSERT macros return from the function and cannot be used in a
  // constructor.
  Request() { EXPECT_EQ(ZNVAuthCreatePreferenceObject(&object_), kZnvOk); }
  ~Request() { (void)ZNVAuthDestroyPreferenceObject(object_); }
  // Two copies would both destroy the same number, and the second could hit an object that has
  // been given the slot since.
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  uint32_t id() const { return object_; }
  // The setters return the request so that calls can be chained. Setting a number again replaces
  // its value, which lets a test call Auth first and then change single preferences.
  Request& Str(uint32_t number, const std::string& value) {
    EXPECT_EQ(ZNVAuthSetPreferenceSTR(object_, number, U8(value), static_cast<uint32_t>(value.size())), kZnvOk);
    return *this;
  }
  Request& Dword(uint32_t number, uint32_t value) {
    EXPECT_EQ(ZNVAuthSetPreferenceDWORD(object_, number, value), kZnvOk);
    return *this;
  }
  Request& Bool(uint32_t number, int32_t value) {
    EXPECT_EQ(ZNVAuthSetPreferenceBOOL(object_, number, value), kZnvOk);
    return *this;
  }
  // The recorder is stored as a bare pointer, so it has to outlive every call that may run the
  // callback; the tests declare it before the request.
  Request& Callback(Recorder* r, void* fn) {
    EXPECT_EQ(ZNVAuthSetPreferencePVOID(object_, kPrefContext, r), kZnvOk);
    EXPECT_EQ(ZNVAuthSetPreferencePVOID(object_, kPrefCallback, fn), kZnvOk);
    return *this;
  }
  // What every authentication sets: card, key reference, usage 0, callback.
  Request& Auth(Recorder* r, const std::string& card = "CARD-A", uint32_t keyRef = 1) {
    // No PIN is set here. Unless the test adds one, the PIN has to come from the cache or the
    // prompt.
    return Str(kPrefEmpty, "").Str(kPrefCardIdentifier, card).Dword(kPrefKeyRef, keyRef)
        .Dword(kPrefUsage, kUsageSignature).Dword(kPrefMode, kModeAuthenticate)
        .Callback(r, reinterpret_cast<void*>(&Verify));
  }
  std::string GetStr(uint32_t number) {
    uint8_t buffer[128];
    uint32_t length = sizeof buffer;
    if (ZNVAuthGetPreferenceSTR(object_, number, buffer, &length) != kZnvOk) return "<none>";
    return std::string(reinterpret_cast<char*>(buffer), length);
  }

 private:
  uint32_t object_ = 0;
};

// The doubled backslashes are C++ escapes; the registry file receives single ones.
std::string PolicyKey(const std::string& values) {
  return "[HKEY_LOCAL_MACHINE\\SOFTWARE\\GSC\\Policies\\PIN\\Authentication]\n" + values + "\n";
}
// Every switch on, with the lifetime given as a REG_DWORD hex text.
std::string AllOn(const std::string& minutes = "00000005") {
  // The minutes are hexadecimal: the default 00000005 is 5 minutes, which is 300 seconds in the
  // window tests.
  return PolicyKey("\"Sign\"=dword:00000001\n\"Decrypt\"=dword:00000001\n\"Other\"=dword:00000001\n"
                   "\"Allow\"=dword:00000001\n\"Minutes\"=dword:" + minutes + "\n");
}

class PinCache : public ::testing::Test {
 protected:
  // Has to be the first call of a test. The ASSERT inside leaves only this function, so the test
  // body runs on after a daemon that did not get ready.
  void Start(const std::string& registry) {
    // Written before the daemon starts and before the client state is reset, so that the test's
    // policy is in place for whatever reads it afterwards.
    root_.WriteFile("reg/tlregdef.reg", "REGEDIT4\n\n" + registry);
    daemon_ = std::make_unique<DaemonProcess>(root_.Path("cached.log"));
    ASSERT_TRUE(daemon_->ready());
    // The client state is process-wide, so keys, windows and a connection from an earlier test
    // must not reach this one.
    ResetPinCacheState();
    gNow = 1000000;
    SetPinCacheClock(&SteppedClock);
  }
  void TearDown() override {
    // The clock is a global setting too; without this the next test in the process would inherit
    // the stepped one.
    SetPinCacheClock(nullptr);
    ResetPinCacheState();
    // Does nothing when the test has already stopped the daemon this way.
    daemon_.reset();
  }
  void WritePrompt(const std::string& body) {
    ASSERT_TRUE(tl::cached::testing::InstallPromptScript(body));
  }
  // Stores a PIN as a PIN change or unlock does (no "Allow" needed).
  int32_t Store(const std::string& card, uint32_t keyRef, const std::string& pin, uint32_t cacheType = 0) {
    // The request is destroyed on return, which also wipes its copy of the PIN. No callback is
    // set, so no card is asked.
    Request r;
    r.Str(kPrefCardIdentifier, card).Dword(kPrefKeyRef, keyRef).Str(kPrefPin, pin).Dword(kPrefCacheType, cacheType);
    return ZNVAuthUpdateCache(r.id());
  }
  // Tells whether the client would use a PIN now, by policy and windows; Item tells whether the
  // daemon holds one. The two can differ, as when a lifetime has run out.
  bool Cached(const std::string& card, uint32_t keyRef, uint32_t cacheType = 0, uint32_t usage = kUsageSignature) {
    Request r;
    r.Str(kPrefCardIdentifier, card).Dword(kPrefKeyRef, keyRef).Dword(kPrefUsage, usage)
        .Dword(kPrefCacheType, cacheType);
    // Starts at neither answer, so an output that was not written counts as not cached.
    int32_t cached = -1;
    EXPECT_EQ(ZNVAuthIsCached(r.id(), &cached), kZnvOk);
    return cached == 1;
  }
  // The encrypted item as the daemon keeps it for this process.
  std::string Item(const std::string& card, uint32_t keyRef) {
    // A connection of its own, so the look at the daemon's data does not go through the client
    // under test.
    int sock = cached::testing::ConnectClient();
    uint32_t handle = 0;
    uint8_t buffer[256];
    uint32_t length = sizeof buffer;
    std::string out = "<none>";
    if (UXCacheGetHandle(sock, static_cast<uint32_t>(card.size()), U8(card), UXC_TYPE_PIN, &handle) == UXC_OK &&
        UXCacheGetData(sock, handle, keyRef, static_cast<uint32_t>(getpid()), &length, buffer) == UXC_OK)
      out.assign(reinterpret_cast<char*>(buffer), length);
    (void)UXCacheDisconnect(sock);
    return out;
  }

  // Declared before the daemon so that it is destroyed after it: the daemon's log lies in this
  // directory.
  tl::testing::TempRoot root_;
  std::unique_ptr<DaemonProcess> daemon_;
};

// ---- preference objects -------------------------------------------------------------

TEST(PinCachePreferences, Preferences_KindsLengthsAndErrors) {
  uint32_t o = 0;
  ASSERT_EQ(ZNVAuthCreatePreferenceObject(&o), kZnvOk);
  uint32_t dword = 0;
  int32_t boolean = 0;
  void* pointer = nullptr;
  // Eight bytes on purpose, one fewer than the nine-byte string, so the first read must fail and
  // report 9.
  uint8_t buffer[8];
  uint32_t length = 0;
  // The calls run while the array is being built, in the order of the rows, because a braced list
  // is evaluated from left to right. Rows such as "dword value" depend on this: they read what an
  // earlier row fetched. The loop below merely compares.
  struct Step {
    const char* what;
    int32_t got;
    int32_t expected;
  } steps[] = {
      {"dword set", ZNVAuthSetPreferenceDWORD(o, 7, 3), kZnvOk},
      {"dword get", ZNVAuthGetPreferenceDWORD(o, 7, &dword), kZnvOk},
      {"dword value", static_cast<int32_t>(dword), 3},
      {"missing number", ZNVAuthGetPreferenceDWORD(o, 8, &dword), kZnvFailure},
      {"other kind", ZNVAuthGetPreferenceBOOL(o, 7, &boolean), kZnvFailure},
      {"null output", ZNVAuthGetPreferenceDWORD(o, 7, nullptr), kZnvNullPointer},
      {"kind replaced", ZNVAuthSetPreferenceBOOL(o, 7, 1), kZnvOk},
      {"new kind read", ZNVAuthGetPreferenceBOOL(o, 7, &boolean), kZnvOk},
      {"old kind gone", ZNVAuthGetPreferenceDWORD(o, 7, &dword), kZnvFailure},
      {"pointer", ZNVAuthSetPreferencePVOID(o, 1, &o), kZnvOk},
      {"pointer read", ZNVAuthGetPreferencePVOID(o, 1, &pointer), kZnvOk},
      {"null bytes", ZNVAuthSetPreferenceSTR(o, 4, nullptr, 3), kZnvNullPointer},
      {"string", ZNVAuthSetPreferenceSTR(o, 4, U8("123456789"), 9), kZnvOk},
      {"small buffer", (length = sizeof buffer, ZNVAuthGetPreferenceSTR(o, 4, buffer, &length)), kZnvBufferTooSmall},
      {"needed length", static_cast<int32_t>(length), 9},
      {"null length", ZNVAuthGetPreferenceSTR(o, 4, buffer, nullptr), kZnvNullPointer},
      {"empty string", ZNVAuthSetPreferenceSTR(o, 4, U8(""), 0), kZnvOk},
      {"empty read", (length = sizeof buffer, ZNVAuthGetPreferenceSTR(o, 4, buffer, &length)), kZnvOk},
      {"empty length", static_cast<int32_t>(length), 0},
      {"object 16", ZNVAuthSetPreferenceDWORD(16, 7, 1), kZnvFailure},
      {"destroy", ZNVAuthDestroyPreferenceObject(o), kZnvOk},
      {"destroyed object", ZNVAuthSetPreferenceDWORD(o, 7, 1), kZnvFailure},
      {"destroy twice", ZNVAuthDestroyPreferenceObject(o), kZnvFailure},
      {"destroy 16", ZNVAuthDestroyPreferenceObject(16), kZnvFailure},
      {"create, null", ZNVAuthCreatePreferenceObject(nullptr), kZnvNullPointer},
  };
  for (const auto& s : steps) EXPECT_EQ(s.got, s.expected) << s.what;
  EXPECT_EQ(pointer, &o);
  EXPECT_EQ(boolean, 1);
}

TEST(PinCachePreferences, CreatePreferenceObject_SeventeenthAtOnceIsRefusedAndFreedSlotReused) {
  std::vector<uint32_t> objects(kPreferenceObjects);
  // Needs every slot free at the start, so an object leaked by an earlier test in this process
  // would make this fail.
  for (uint32_t& o : objects) ASSERT_EQ(ZNVAuthCreatePreferenceObject(&o), kZnvOk);
  uint32_t extra = 99;
  EXPECT_EQ(ZNVAuthCreatePreferenceObject(&extra), kZnvNoMemory);
  // Gives the old object a value, so the read after the slot is reused can show that nothing was
  // carried over.
  ASSERT_EQ(ZNVAuthSetPreferenceDWORD(objects[5], 7, 1), kZnvOk);
  ASSERT_EQ(ZNVAuthDestroyPreferenceObject(objects[5]), kZnvOk);
  EXPECT_EQ(ZNVAuthCreatePreferenceObject(&extra), kZnvOk);
  // The slot just freed is the only free one, so the new object must get exactly this number.
  EXPECT_EQ(extra, objects[5]);
  uint32_t dword = 0;
  EXPECT_EQ(ZNVAuthGetPreferenceDWORD(extra, 7, &dword), kZnvFailure);  // a fresh object
  objects[5] = extra;
  for (uint32_t o : objects) EXPECT_EQ(ZNVAuthDestroyPreferenceObject(o), kZnvOk);
}

// PIN copies are wiped before their memory is freed: replaced, destroyed.
TEST(PinCachePreferences, SetPreferenceSTR_PinCopiesWipedBeforeFree) {
  // At 28 bytes the PIN fits the 64-byte pattern buffer and is long enough not to turn up in freed
  // memory by chance.
  const std::string pin = "7Zq#PIN-never-freed-in-clear";
  std::memcpy(gPattern, pin.data(), pin.size());
  gPatternLength = pin.size();
  gFreedWithPattern = 0;
  gScan = true;
  {
    Request r;
    // The request takes its strings by reference, so the test makes no heap copy of the PIN that
    // would be counted by mistake.
    r.Str(kPrefPin, pin).Str(kPrefPin, "other");  // replaced
    r.Str(kPrefOldPin, pin).Dword(kPrefOldPin, 1);  // kind changed
    r.Str(kPrefNewPin, pin);                        // destroyed with the object
  }
  // Disarmed after the block, so the request's destruction is still scanned, but before the test's
  // own string is freed: that one holds the PIN unwiped and would count.
  gScan = false;
  EXPECT_EQ(gFreedWithPattern.load(), 0);
}

// ---- policy --------------------------------------------------------------------------

struct PolicyCase {
  const char* name;
  std::string registry;
  bool stored;        // a verified PIN is stored
  bool cachedSign;    // ... and usable for signatures
  bool cachedDecrypt; // ... and for decryption
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class PinCachePolicy : public PinCache, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(PinCachePolicy, Authenticate_StoresAndUsesAsThePolicySays) {
  Start(GetParam().registry);
  Recorder rec;
  Request r;
  r.Auth(&rec).Str(kPrefPin, "4321");
  ASSERT_EQ(ZNVAuthAuthenticate(r.id()), 0);
  // The card gets the PIN under every policy; the policy decides only about keeping it.
  EXPECT_EQ(rec.pin, "4321");
  // Storing and use are checked apart. With "SignOnly" there is one item, usable for a signature
  // and refused for decryption.
  EXPECT_EQ(Item("CARD-A", 1) != "<none>", GetParam().stored);
  EXPECT_EQ(Cached("CARD-A", 1, 0, kUsageSignature), GetParam().cachedSign);
  EXPECT_EQ(Cached("CARD-A", 1, 0, kUsageDecryption), GetParam().cachedDecrypt);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, PinCachePolicy,
    ::testing::Values(
        // A missing key or "Allow": nothing is stored ("Allow" has one default, 0).
        PolicyCase{"KeyMissing", "", false, false, false},
        PolicyCase{"AllowMissing", PolicyKey("\"Sign\"=dword:00000001\n"), false, false, false},
        PolicyCase{"AllowZero", PolicyKey("\"Sign\"=dword:00000001\n\"Decrypt\"=dword:00000001\n\"Other\"=dword:00000001\n"
                                          "\"Allow\"=dword:00000000\n\"Minutes\"=dword:00000005\n"),
                   false, false, false},
        PolicyCase{"SignOnly", PolicyKey("\"Sign\"=dword:00000001\n\"Decrypt\"=dword:00000000\n\"Other\"=dword:00000000\n"
                                         "\"Allow\"=dword:00000001\n\"Minutes\"=dword:00000005\n"),
                   true, true, false},
        PolicyCase{"AllOn", AllOn(), true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- use windows -----------------------------------------------------------------------

struct Probe {
  // Signed, because one case looks at a moment before the store.
  int32_t at;           // seconds after the store
  uint32_t cacheType;   // of the later operation
  bool usable;
  // Such a probe changes state: it can restart the two-second window, which a plain question does
  // not.
  bool fetch = false;   // authenticate with the cached PIN instead of asking
};
struct WindowCase {
  const char* name;
  const char* minutes;
  uint32_t storeType;
  std::vector<Probe> probes;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class PinCacheWindows : public PinCache, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(PinCacheWindows, IsCached_WindowsUnderASteppedClock) {
  Start(AllOn(GetParam().minutes));
  const uint32_t t0 = gNow;
  ASSERT_EQ(Store("CARD-A", 1, "4321", GetParam().storeType), kZnvOk);
  // The probes share one store and run in order, so a fetch affects the ones after it.
  for (const Probe& p : GetParam().probes) {
    // A negative offset works through unsigned wrap-around: 1000000 with -1 added gives 999999.
    gNow = t0 + p.at;
    if (!p.fetch) {
      EXPECT_EQ(Cached("CARD-A", 1, p.cacheType), p.usable) << "at +" << p.at << " type " << p.cacheType;
      continue;
    }
    Recorder rec;
    Request r;
    // With no PIN given and no prompt allowed, the cache is the only source left, so success means
    // that the cached PIN was used.
    r.Auth(&rec).Dword(kPrefCacheType, p.cacheType).Bool(kPrefPromptAllowed, 0);
    EXPECT_EQ(ZNVAuthAuthenticate(r.id()), p.usable ? kZnvOk : kZnvFailure) << "fetch at +" << p.at;
    EXPECT_EQ(rec.pin, p.usable ? "4321" : "");
  }
}

// Limits are inclusive: 5 minutes still hold at 300 seconds and end at 301. A type 2 store serves
// type 2 operations up to +2 and ordinary ones for the full lifetime. In the fetch case, use at +2
// moves the end to +4, so +4 passes and +5 fails. A type 1 store has no two-second limit but still
// ends with the lifetime, at 301.
INSTANTIATE_TEST_SUITE_P(
    Windows, PinCacheWindows,
    ::testing::Values(
        WindowCase{"FiveMinutes", "00000005", 0, {{0, 0, true}, {300, 0, true}, {301, 0, false}}},
        WindowCase{"MinusOneNeverExpires", "ffffffff", 0, {{0, 0, true}, {100000000, 0, true}}},
        WindowCase{"ZeroOnlyTheSecondOfTheStore", "00000000", 0, {{0, 0, true}, {1, 0, false}}},
        WindowCase{"ClockBeforeTheStore", "00000005", 0, {{-1, 0, false}}},
        WindowCase{"OrdinaryStoreNotForFlaggedUse", "00000005", 0, {{0, 2, false}, {0, 1, false}, {0, 0, true}}},
        WindowCase{"TwoSecondStore", "00000005", 2, {{2, 2, true}, {3, 2, false}, {3, 0, true}}},
        WindowCase{"FetchRestartsTheTwoSeconds", "00000005", 2, {{2, 2, true, true}, {4, 2, true}, {5, 2, false}}},
        WindowCase{"UnlimitedStore", "00000005", 1, {{250, 2, true}, {250, 1, true}, {301, 1, false}}},
        WindowCase{"LiftingStore", "00000005", 3, {{100, 2, true}, {100, 1, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The windows of one card and key reference are not moved by a store for
// another card or key reference.
TEST_F(PinCache, IsCached_WindowsKeptPerCardAndKeyReference) {
  Start(AllOn());
  const uint32_t t0 = gNow;
  ASSERT_EQ(Store("CARD-A", 1, "1111"), kZnvOk);
  gNow = t0 + 200;
  ASSERT_EQ(Store("CARD-B", 1, "2222"), kZnvOk);
  ASSERT_EQ(Store("CARD-A", 2, "3333"), kZnvOk);
  // Card A's first PIN is now 301 seconds old, one past the limit, while the two later stores are
  // 101 seconds old. A single shared window would give all three the same answer.
  gNow = t0 + 301;
  EXPECT_FALSE(Cached("CARD-A", 1));
  EXPECT_TRUE(Cached("CARD-B", 1));
  EXPECT_TRUE(Cached("CARD-A", 2));

  // A two-second PIN of card A stays usable after an ordinary store for B.
  const uint32_t t1 = gNow;
  ASSERT_EQ(Store("CARD-A", 1, "1111", kCacheTypeTwoSeconds), kZnvOk);
  gNow = t1 + 1;
  ASSERT_EQ(Store("CARD-B", 1, "2222"), kZnvOk);
  // One second old, so within its two seconds. The ordinary store for card B in between must
  // neither end this window nor open one for B.
  EXPECT_TRUE(Cached("CARD-A", 1, kCacheTypeTwoSeconds));
  EXPECT_FALSE(Cached("CARD-B", 1, kCacheTypeTwoSeconds));
}

// ---- items ------------------------------------------------------------------------------

TEST_F(PinCache, UpdateCache_ItemEncryptedPaddedAndRoundTrips) {
  Start(AllOn());
  // Padding adds at least one byte and fills up to a multiple of 8: 5 and 7 bytes become 8, 8
  // become 16, 63 become 64. The literal with the zero byte is split because "\045" would be read
  // as a single octal escape.
  struct Case {
    std::string pin;
    size_t itemLength;
  } cases[] = {{"1234567", 8}, {"12345678", 16}, {std::string("12\0" "45", 5), 8}, {std::string(63, '9'), 64}};
  for (const auto& c : cases) {
    ASSERT_EQ(Store("CARD-A", 1, c.pin), kZnvOk);
    const std::string item = Item("CARD-A", 1);
    EXPECT_EQ(item.size(), c.itemLength) << c.pin.size();
    // Also covers the case where the length is right but the PIN was merely padded and not
    // encrypted.
    EXPECT_EQ(item.find(c.pin), std::string::npos);
    Recorder rec;
    Request r;
    // Reads the item back through the client, without a prompt, so the recorded PIN must be the
    // decrypted one, zero byte included.
    r.Auth(&rec).Bool(kPrefPromptAllowed, 0);
    EXPECT_EQ(ZNVAuthAuthenticate(r.id()), kZnvOk);
    EXPECT_EQ(rec.pin, c.pin);
  }
}

// The stored-item key comes from the CSPRNG: two keys drawn in the same
// second by the same process differ, and so do the items of one PIN.
TEST_F(PinCache, UpdateCache_StoredItemKeyDrawnFreshEachTime) {
  Start(AllOn());
  ASSERT_EQ(Store("CARD-A", 1, "4321"), kZnvOk);
  const std::string first = Item("CARD-A", 1);
  // The stepped clock does not move in this test, and the process stays the same, so neither can
  // account for a difference between the items.
  ResetPinCacheState();  // a new key, as in a new process
  ASSERT_EQ(Store("CARD-A", 1, "4321"), kZnvOk);
  const std::string second = Item("CARD-A", 1);
  ASSERT_EQ(first.size(), 8u);
  EXPECT_NE(first, second);
}

TEST_F(PinCache, Authenticate_PinOverSixtyThreeBytesRefusedBeforeTheCard) {
  Start(AllOn());
  // 63 is the longest PIN accepted; 64 is the first one refused.
  for (const auto& [length, expected] : std::vector<std::pair<size_t, int32_t>>{
           {63, kZnvOk}, {64, DRXH_PIN_INVALID_LENGTH}, {100, DRXH_PIN_INVALID_LENGTH}}) {
    Recorder rec;
    Request r;
    r.Auth(&rec).Str(kPrefPin, std::string(length, '5'));
    EXPECT_EQ(ZNVAuthAuthenticate(r.id()), expected) << length;
    EXPECT_EQ(rec.calls, expected == kZnvOk ? 1 : 0) << length;
    EXPECT_EQ(r.GetStr(kPrefPin), "") << "the given PIN is not kept in the request";
  }
  EXPECT_EQ(Store("CARD-A", 1, std::string(64, '5')), DRXH_PIN_INVALID_LENGTH);
}

TEST_F(PinCache, Authenticate_OutcomesWithoutPrompt) {
  Start(AllOn());
  {  // Refused by the card: the layer code comes back, nothing is stored.
    Recorder rec;
    rec.answer = DRXH_BAD_AUTH;
    Request r;
    r.Auth(&rec).Str(kPrefPin, "0000");
    EXPECT_EQ(ZNVAuthAuthenticate(r.id()), DRXH_BAD_AUTH);
    EXPECT_EQ(Item("CARD-A", 1), "<none>");
  }
  {  // Nothing given, nothing cached, no prompt: the card is never asked.
    Recorder rec;
    Request r;
    // Relies on the refused PIN of the block before having left nothing in the cache.
    r.Auth(&rec).Bool(kPrefPromptAllowed, 0);
    EXPECT_EQ(ZNVAuthAuthenticate(r.id()), kZnvFailure);
    EXPECT_EQ(rec.calls, 0);
  }
  {  // Logout mode: the callback once, without a PIN.
    Recorder rec;
    Request r;
    // Replaces the mode that Auth has set. Key reference 9 differs from the default 1, so the
    // check shows that the number is passed through.
    r.Auth(&rec, "CARD-A", 9).Dword(kPrefMode, kModeLogout);
    EXPECT_EQ(ZNVAuthAuthenticate(r.id()), kZnvOk);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_TRUE(rec.nullPin);
    EXPECT_EQ(rec.keyRef, 9u);
  }
  {  // A cached PIN the card refuses: its item is dropped, the failure answered.
    ASSERT_EQ(Store("CARD-A", 1, "4321"), kZnvOk);
    Recorder rec;
    rec.answer = DRXH_BAD_AUTH;
    Request r;
    // Without a prompt there is no second source, so the card's own code comes back. With a prompt
    // allowed the same refusal leads to a question, as a later test shows.
    r.Auth(&rec).Bool(kPrefPromptAllowed, 0);
    EXPECT_EQ(ZNVAuthAuthenticate(r.id()), DRXH_BAD_AUTH);
    EXPECT_EQ(rec.pin, "4321");
    EXPECT_EQ(Item("CARD-A", 1), "<none>");
    EXPECT_FALSE(Cached("CARD-A", 1));
  }
}

// ---- flush ------------------------------------------------------------------------------

TEST_F(PinCache, FlushCache_OneKeyReferenceOrTheWholeCard) {
  Start(AllOn());
  ASSERT_EQ(Store("CARD-A", 1, "1111"), kZnvOk);
  ASSERT_EQ(Store("CARD-A", 2, "2222"), kZnvOk);
  ASSERT_EQ(Store("CARD-B", 1, "3333"), kZnvOk);
  {
    Request r;
    // With a key reference set, the flush is limited to that one; reference 2 of the same card
    // must survive.
    r.Str(kPrefCardIdentifier, "CARD-A").Dword(kPrefKeyRef, 1);
    EXPECT_EQ(ZNVAuthFlushCache(r.id()), kZnvOk);
  }
  EXPECT_FALSE(Cached("CARD-A", 1));
  EXPECT_TRUE(Cached("CARD-A", 2));
  {
    Request r;
    // No key reference here, so the event drops whatever is left of the card, while card B is
    // untouched.
    r.Str(kPrefCardIdentifier, "CARD-A").Dword(kPrefEvent, 4);  // a card-removal notice
    EXPECT_EQ(ZNVAuthSystemEvent(r.id()), kZnvOk);
  }
  EXPECT_FALSE(Cached("CARD-A", 2));
  EXPECT_EQ(Item("CARD-A", 2), "<none>");
  EXPECT_TRUE(Cached("CARD-B", 1));
  Request none;
  EXPECT_EQ(ZNVAuthFlushCache(none.id()), kZnvOk);  // no card: nothing done
}

// Flushing a card without a key reference drops the PIN items that another
// process of the same user keeps for it.
TEST_F(PinCache, FlushCache_WholeCardDropsOtherProcessesItems) {
  Start(AllOn());
  // The pipes force the order: the child stores and reports, the parent stores and flushes, and
  // only then does the child look again.
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's own EXPECT failures do not reach the parent's test result, so its outcome
    // travels as an exit status: 1 for a failed store, 2 for a broken pipe, 3 for a PIN that
    // survived the flush.
    char go = 0;
    int status = Store("CARD-A", 1, "1111") == kZnvOk && Cached("CARD-A", 1) ? 0 : 1;
    if (write(toParent[1], "s", 1) != 1 || read(toChild[0], &go, 1) != 1) _exit(2);
    if (status == 0 && Cached("CARD-A", 1)) status = 3;
    // Leaves with _exit so that the child neither returns into the test runner nor runs the exit
    // handlers it shares with the parent.
    _exit(status);
  }
  char stored = 0;
  ASSERT_EQ(read(toParent[0], &stored, 1), 1);
  // Same card and key reference as in the child. Items are kept per process, so both exist when
  // the flush comes.
  ASSERT_EQ(Store("CARD-A", 1, "2222"), kZnvOk);
  Request r;
  r.Str(kPrefCardIdentifier, "CARD-A");
  EXPECT_EQ(ZNVAuthFlushCache(r.id()), kZnvOk);
  EXPECT_FALSE(Cached("CARD-A", 1));
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
}

// ---- PIN change ---------------------------------------------------------------------------

TEST_F(PinCache, ChangePIN_StoredLengthsAndTheNewPinCached) {
  Start(AllOn());
  // Zero bytes inside both PINs make a length taken from a terminator visible: the old one would
  // shrink to 2 bytes, the new one also to 2.
  const std::string oldPin("12\0" "45", 5), newPin("98\0" "7654", 7);
  Recorder rec;
  Request r;
  r.Str(kPrefCardIdentifier, "CARD-A").Dword(kPrefKeyRef, 1).Dword(kPrefUsage, kUsageSignature)
      .Callback(&rec, reinterpret_cast<void*>(&Change)).Str(kPrefOldPin, oldPin).Str(kPrefNewPin, newPin);
  ASSERT_EQ(ZNVChangePIN(r.id()), kZnvOk);
  EXPECT_EQ(rec.pin, oldPin);
  EXPECT_EQ(rec.newPin, newPin);
  Recorder verify;
  Request again;
  // No prompt and no given PIN, so the recorded value can come only from what the change has
  // cached.
  again.Auth(&verify).Bool(kPrefPromptAllowed, 0);
  EXPECT_EQ(ZNVAuthAuthenticate(again.id()), kZnvOk);
  EXPECT_EQ(verify.pin, newPin);
}

TEST_F(PinCache, ChangePIN_RefusalsBeforeTheCallback) {
  Start(AllOn());
  struct Case {
    const char* name;
    // A null pointer stands for a preference that was not set at all, unlike the empty new PIN,
    // which is set with length 0.
    const char* oldPin;  // null: not set
    std::string newPin;
    int32_t expected;
  } cases[] = {
      {"no old PIN", nullptr, "5678", kZnvNoPinChange},
      {"empty new PIN", "1234", "", kZnvNoPinChange},
      {"new PIN of 64 bytes", "1234", std::string(64, '7'), DRXH_PIN_INVALID_LENGTH},
  };
  for (const auto& c : cases) {
    Recorder rec;
    Request r;
    r.Str(kPrefCardIdentifier, "CARD-A").Dword(kPrefKeyRef, 1).Dword(kPrefUsage, kUsageSignature)
        .Callback(&rec, reinterpret_cast<void*>(&Change)).Str(kPrefNewPin, c.newPin);
    if (c.oldPin != nullptr) r.Str(kPrefOldPin, c.oldPin);
    EXPECT_EQ(ZNVChangePIN(r.id()), c.expected) << c.name;
    EXPECT_EQ(rec.calls, 0) << c.name;
  }
  Recorder rec;
  // Here the card is asked and refuses the change. The new PIN must then not be cached, or later
  // operations would present a PIN the card does not have.
  rec.answer = DRXH_BAD_AUTH;
  Request r;
  r.Str(kPrefCardIdentifier, "CARD-A").Dword(kPrefKeyRef, 1).Dword(kPrefUsage, kUsageSignature)
      .Callback(&rec, reinterpret_cast<void*>(&Change)).Str(kPrefOldPin, "1234").Str(kPrefNewPin, "5678");
  EXPECT_EQ(ZNVChangePIN(r.id()), DRXH_BAD_AUTH);
  EXPECT_EQ(Item("CARD-A", 1), "<none>");
}

// ---- the prompt through tlcached ------------------------------------------------------------

TEST_F(PinCache, Authenticate_PromptedPinVerifiedStoredAndNotAskedAgain) {
  Start(AllOn());
  WritePrompt("printf 4321");
  Recorder rec;
  {
    Request r;
    r.Auth(&rec);
    ASSERT_EQ(ZNVAuthAuthenticate(r.id()), kZnvOk);
    // The request is reused by its owner after the call, so the PIN preference must read as empty
    // and not as the typed digits.
    EXPECT_EQ(r.GetStr(kPrefPin), "") << "the typed PIN is not left in the request";
  }
  EXPECT_EQ(rec.pin, "4321");
  EXPECT_TRUE(Cached("CARD-A", 1));
  // The prompt would now fail: the next authentication takes the cached PIN.
  WritePrompt("exit 1");
  Recorder next;
  Request r;
  r.Auth(&next);
  EXPECT_EQ(ZNVAuthAuthenticate(r.id()), kZnvOk);
  EXPECT_EQ(next.pin, "4321");
}

TEST_F(PinCache, Authenticate_PromptCancelledOrUnusable) {
  Start(AllOn());
  // The prompt program's exit statuses are tlpinprompt's.
  struct Case {
    const char* name;
    std::string script;
    int32_t expected;
  } cases[] = {
      {"cancelled", "exit 1", kZnvNoPin},
      {"timed out", "exit 3", kZnvNoPin},
      {"nothing typed", "printf ''", kZnvNoPin},
      {"no dialog could be shown", "exit 4", kZnvNoPrompt},
      {"no pinentry", "exit 2", kZnvNoPrompt},
      {"PIN of 64 bytes", "printf " + std::string(64, '8'), DRXH_PIN_INVALID_LENGTH},
  };
  for (const auto& c : cases) {
    // Stored again in each round, because every failed prompt drops the item. It also gives the
    // check after the prompt something to lose.
    ASSERT_EQ(Store("CARD-A", 1, "1111"), kZnvOk);
    WritePrompt(c.script);
    Recorder rec;
    Request r;
    // Type 2 finds no window from an ordinary store, so the cached PIN is passed over and the
    // script runs.
    r.Auth(&rec).Dword(kPrefCacheType, kCacheTypeTwoSeconds);
    // Cached for ordinary use only: this two-second operation prompts.
    EXPECT_EQ(ZNVAuthAuthenticate(r.id()), c.expected) << c.name;
    // The card is not asked in any of these cases, so a cancelled or overlong entry does not cost
    // a try.
    EXPECT_EQ(rec.calls, 0) << c.name;
    EXPECT_EQ(Item("CARD-A", 1), "<none>") << c.name << ": the key reference's item is dropped";
  }
  // The client reconnects after the flush closed its connection.
  WritePrompt("printf 2468");
  Recorder rec;
  Request r;
  r.Auth(&rec);
  EXPECT_EQ(ZNVAuthAuthenticate(r.id()), kZnvOk);
  EXPECT_EQ(rec.pin, "2468");
}

TEST_F(PinCache, Authenticate_NoDaemonNoPrompt) {
  Start(AllOn());
  WritePrompt("printf 4321");
  // The prompt script stays installed, so the refusal comes from the missing daemon and not from a
  // missing prompt program.
  daemon_.reset();
  Recorder rec;
  Request r;
  r.Auth(&rec);
  EXPECT_EQ(ZNVAuthAuthenticate(r.id()), kZnvNoPrompt);
  EXPECT_EQ(rec.calls, 0);
}

// After a crash of the daemon (SIGKILL), where a prompt or the PIN cache
// needs it, the caller is told that it is not running (the PIN cache's line
// once until it answers again), with the codes as before.
TEST_F(PinCache, AfterACrash_TheLineSaysTheDaemonIsNotRunning) {
  Start(AllOn());
  WritePrompt("printf 4321");
  // The negative signal number tells that the process was ended by the signal and did not exit by
  // itself.
  ASSERT_EQ(daemon_->Stop(SIGKILL), -SIGKILL);
  Recorder prompted;
  Request asked;
  asked.Auth(&prompted);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ZNVAuthAuthenticate(asked.id()), kZnvNoPrompt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "libdrxhat: no PIN prompt: the cache daemon tlcached is not running\n");
  EXPECT_EQ(prompted.calls, 0);
  // Two rounds with the same request: the first must print the line, the second nothing, as the
  // daemon has not answered in between.
  for (const char* line : {"libdrxhat: the PIN is not cached: the cache daemon tlcached is not running\n", ""}) {
    Recorder given;
    Request r;
    r.Auth(&given).Str(kPrefPin, "2468");
    ::testing::internal::CaptureStderr();
    // The PIN is given, so no prompt is needed. The card verifies it and the call succeeds
    // although it cannot be cached.
    EXPECT_EQ(ZNVAuthAuthenticate(r.id()), kZnvOk);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
    EXPECT_EQ(given.pin, "2468");
  }
}

TEST_F(PinCache, Authenticate_CachedPinRefusedThenPrompted) {
  Start(AllOn());
  ASSERT_EQ(Store("CARD-A", 1, "1111"), kZnvOk);
  WritePrompt("printf 2222");
  // A function cannot be defined inside another, but a static member of a local struct can be
  // passed as a plain function pointer.
  struct Card {
    static int32_t Verify(void* context, const uint8_t*, uint32_t, uint32_t, const uint8_t* pin, uint32_t length) {
      auto* seen = static_cast<std::vector<std::string>*>(context);
      seen->emplace_back(reinterpret_cast<const char*>(pin), length);
      // Accepts the second PIN alone, so the answer depends on the PIN, which the fixed answer of
      // Recorder cannot do.
      return seen->back() == "2222" ? 0 : DRXH_BAD_AUTH;
    }
  };
  std::vector<std::string> seen;
  Request r;
  r.Str(kPrefCardIdentifier, "CARD-A").Dword(kPrefKeyRef, 1).Dword(kPrefUsage, kUsageSignature);
  ASSERT_EQ(ZNVAuthSetPreferencePVOID(r.id(), kPrefContext, &seen), kZnvOk);
  ASSERT_EQ(ZNVAuthSetPreferencePVOID(r.id(), kPrefCallback, reinterpret_cast<void*>(&Card::Verify)), kZnvOk);
  EXPECT_EQ(ZNVAuthAuthenticate(r.id()), kZnvOk);
  // One call makes two tries in this order: the cached PIN first, then the typed one after the
  // refusal.
  EXPECT_EQ(seen, (std::vector<std::string>{"1111", "2222"}));
  Recorder rec;
  Request again;
  again.Auth(&rec).Bool(kPrefPromptAllowed, 0);
  EXPECT_EQ(ZNVAuthAuthenticate(again.id()), kZnvOk);
  // The refused PIN must have been replaced in the cache, or the next operation would present
  // "1111" to the card again.
  EXPECT_EQ(rec.pin, "2222");
}

}  // namespace
}  // namespace tl::drxh
