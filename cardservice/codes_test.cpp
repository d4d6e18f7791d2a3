/*
 * Checks the layer's result-code maps, its numbering conversions, its name table and the trace
 * lines the maps write. Most tests are driven by tables whose expected values are plain numbers,
 * so a changed constant shows up as well as a changed row. The trace tests differ: they run a call
 * in a child process and afterwards read the log files it left below a temporary root.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "layer.h"
#include "tl/test_support.h"

namespace tl::drxh {
namespace {

// One row for both code maps. The input has 64 bits because DRXCodeRet takes that width and
// 0x80100069 does not fit a positive int32_t.
struct Mapping {
  int64_t from;
  int32_t to;
};

// gtest allows only letters, digits and underscores in a parameter's name, so -20001 becomes
// "minus20001". Names must also be unique within a suite, so an input can stand in its table only
// once.
std::string Name(int64_t v) { return (v < 0 ? "minus" + std::to_string(-v) : std::to_string(v)); }

class DRXCodeRetTest : public ::testing::TestWithParam<Mapping> {};

// A layer code given again is not passed through here: -18063 has no row and ends as -18000.
// AsLayerCode is the function that keeps codes from -18999 to -18000 unchanged.
TEST_P(DRXCodeRetTest, MapsTheLowerLayersCode) { EXPECT_EQ(DRXCodeRet(GetParam().from), GetParam().to); }

// Every row of the map, the codes it leaves to DRXH_ERROR, and layer codes
// given again.
INSTANTIATE_TEST_SUITE_P(
    Table, DRXCodeRetTest,
    ::testing::Values(
        Mapping{0, 0}, Mapping{1, -18001}, Mapping{2, -18021}, Mapping{3, -18016}, Mapping{4, -18019},
        Mapping{5, -18022}, Mapping{6, -18048}, Mapping{7, -18047}, Mapping{8, -18035}, Mapping{9, -18000},
        Mapping{10, -18000}, Mapping{11, -18015}, Mapping{12, -18000}, Mapping{13, -18042}, Mapping{14, -18043},
        Mapping{15, -18000}, Mapping{16, -18079}, Mapping{17, -18000}, Mapping{18, -18036}, Mapping{19, -18022},
        Mapping{20, -18022}, Mapping{21, -18036}, Mapping{22, -18000}, Mapping{24, -18000}, Mapping{26, -18000},
        Mapping{27, -18052}, Mapping{100, -18033}, Mapping{-20001, -18001}, Mapping{-20002, -18062},
        Mapping{-20003, -18062}, Mapping{-20004, -18033}, Mapping{-20005, -18005}, Mapping{-20006, -18006},
        Mapping{-20007, -18063}, Mapping{-20008, -18003}, Mapping{-20009, -18010}, Mapping{-20010, -18069},
        Mapping{-20011, -18064}, Mapping{-20012, -18065}, Mapping{-20013, -18001}, Mapping{-20014, -18066},
        Mapping{-20015, -18067}, Mapping{-20016, -18001}, Mapping{-20017, -18068}, Mapping{-20018, -18047},
        Mapping{-20019, -18048}, Mapping{-20020, -18057}, Mapping{-20021, -18003}, Mapping{-20022, -18019},
        Mapping{-20023, -18016}, Mapping{-20024, -18072}, Mapping{-20025, -18072}, Mapping{-20026, -18016},
        Mapping{-20027, -18067}, Mapping{-20028, -18001}, Mapping{-20029, -18000}, Mapping{-20030, -18021},
        Mapping{-20031, -18072}, Mapping{-20032, -18073}, Mapping{-20033, -18000}, Mapping{-20034, -18004},
        Mapping{-20035, -18000}, Mapping{-20036, -18000}, Mapping{-20037, -18000}, Mapping{-20038, -18074},
        Mapping{-20039, -18075}, Mapping{-20040, -18061}, Mapping{-20041, -18078}, Mapping{-20042, -18000},
        Mapping{-12000, -18048}, Mapping{-12001, -18000}, Mapping{-18063, -18000}, Mapping{-18000, -18000},
        Mapping{0x80100069, -18000}),
    [](const auto& info) { return Name(info.param.from); });

class DBICodeRetTest : public ::testing::TestWithParam<Mapping> {};

TEST_P(DBICodeRetTest, MapsThePinCacheResult) {
  // The cast loses nothing, since every input in this suite's table fits 32 bits.
  EXPECT_EQ(DBICodeRet(static_cast<int32_t>(GetParam().from)), GetParam().to);
}

// Both ends of the pass-through range, -19000 and -18000, come back unchanged, and their outer
// neighbours -19001 and -17999 do not. Codes without a row become -18033 here, not the -18000 that
// DRXCodeRet gives.
INSTANTIATE_TEST_SUITE_P(Table, DBICodeRetTest,
                         ::testing::Values(Mapping{0, 0}, Mapping{-1, -18003}, Mapping{-4, -18001},
                                           Mapping{-5, -18015}, Mapping{-6, -18063}, Mapping{-7, -18019}, Mapping{-9, -18001},
                                           Mapping{-11, -18015}, Mapping{-12, -18021}, Mapping{-20, -18048},
                                           Mapping{-51, -18033}, Mapping{-59, -18033}, Mapping{-18063, -18063},
                                           Mapping{-19000, -19000}, Mapping{-18000, -18000},
                                           Mapping{-19001, -18033}, Mapping{-17999, -18033}),
                         [](const auto& info) { return Name(info.param.from); });

// One conversion function with its input and output pairs. The name serves both as the gtest
// parameter name and in the failure text.
struct Conversion {
  const char* name;
  int32_t (*fn)(int32_t);
  std::vector<std::pair<int32_t, int32_t>> cases;
};

class ConversionTest : public ::testing::TestWithParam<Conversion> {};

TEST_P(ConversionTest, ConvertsByItsTable) {
  // EXPECT lets the loop go on after a wrong pair, and the streamed input tells which pair it was.
  for (const auto& [in, out] : GetParam().cases) EXPECT_EQ(GetParam().fn(in), out) << GetParam().name << " " << in;
}

// The pairs sit mostly at the edges of the accepted ranges, as with 36 kept, 37 refused and 38
// kept. Swapping 1 with 2 or 303 with 304 undoes itself, so one function can serve both
// directions. The access rights run in a circle, 203 to 207 to 208 to 203, so the way back needs a
// table of its own.
INSTANTIATE_TEST_SUITE_P(
    Table, ConversionTest,
    ::testing::Values(
        Conversion{"DRXHtoDRXCARDFamily", DRXHtoDRXCARDFamily,
                   {{0, 0}, {1, 2}, {2, 1}, {3, 3}, {4, -1}, {5, 5}, {6, 6}, {7, 7}, {8, -1}, {-1, -1}}},
        Conversion{"DRXCARDtoDRXHFamily", DRXCARDtoDRXHFamily, {{1, 2}, {2, 1}, {4, -1}, {7, 7}}},
        Conversion{"DRXHtoDRXCARDTypes", DRXHtoDRXCARDTypes,
                   {{9, -1}, {10, 10}, {36, 36}, {37, -1}, {38, 38}, {46, 46}, {47, -1}, {48, -1}, {49, 49},
                    {60, 60}, {61, -1}}},
        Conversion{"DRXCARDtoDRXHTypes", DRXCARDtoDRXHTypes, {{24, 24}, {37, -1}, {53, 53}}},
        Conversion{"DRXHtoDRXCARDServices", DRXHtoDRXCARDServices,
                   {{99, -1}, {100, 100}, {104, 104}, {105, -1}, {201, 201}, {205, 205}, {206, -1}, {209, 209},
                    {301, 301}, {302, 302}, {303, 304}, {304, 303}, {401, 401}, {412, 412}, {413, -1}}},
        Conversion{"DRXCARDtoDRXHServices", DRXCARDtoDRXHServices, {{303, 304}, {304, 303}, {209, 209}}},
        Conversion{"DRXHtoDRXCARDKey", DRXHtoDRXCARDKey,
                   {{0, 2}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, -1}, {10, 0}, {20, 1}, {-1, -1}}},
        Conversion{"DRXCARDtoDRXHKey", DRXCARDtoDRXHKey, {{0, 10}, {1, 20}, {2, 0}, {3, -1}, {4, -1}}},
        Conversion{"DRXHtoDRXCARDAccessRights", DRXHtoDRXCARDAccessRights,
                   {{199, -1}, {200, 200}, {203, 207}, {205, 205}, {207, 208}, {208, 203}, {215, 215}, {216, -1}}},
        Conversion{"DRXCARDtoDRXHAccessRights", DRXCARDtoDRXHAccessRights,
                   {{203, 208}, {207, 203}, {208, 207}, {206, 206}, {216, -1}}},
        Conversion{"DRXHtoDRXCARDAttributes", DRXHtoDRXCARDAttributes,
                   {{100, 100}, {101, -1}, {102, 102}, {114, 114}, {115, -1}, {150, 150}, {161, 161}, {162, -1},
                    {200, 200}, {201, 201}, {202, -1}, {210, 210}, {219, 219}, {220, -1}}},
        Conversion{"DRXHtoDRXCARDAuth", DRXHtoDRXCARDAuth, {{1, 3}, {2, 1}, {3, -1}, {0, -1}}},
        Conversion{"DRXCARDtoDRXHTagType", DRXCARDtoDRXHTagType, {{0, 0}, {1, 1}, {2, -1}}},
        Conversion{"DRXCARDtoDRXHState", DRXCARDtoDRXHState, {{0, 0}, {1, 1}, {-5, -1}}},
        Conversion{"DRXCARDtoDRXHCardManagerState", DRXCARDtoDRXHCardManagerState, {{0, -1}, {1, 1}, {2, 2}, {3, -1}}},
        Conversion{"DrxhToDRXCARDContainerService", DrxhToDRXCARDContainerService,
                   {{-1, -1}, {0, 0}, {24, 24}, {25, -1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Key references do not survive the round trip: 0 and 2 both become 2, which comes back as 0,
// while 1 and 20 both become 1, which comes back as 20. Access rights map one to one and do return
// to their start.
TEST(ConversionRoundTrip, KeyReferenceTwoComesBackAsZeroAndOneAsTwenty) {
  EXPECT_EQ(DRXCARDtoDRXHKey(DRXHtoDRXCARDKey(2)), 0);
  EXPECT_EQ(DRXCARDtoDRXHKey(DRXHtoDRXCARDKey(1)), 20);
  EXPECT_EQ(DRXCARDtoDRXHAccessRights(DRXHtoDRXCARDAccessRights(207)), 207);
  EXPECT_EQ(DRXCARDtoDRXHAccessRights(DRXHtoDRXCARDAccessRights(203)), 203);
}

// DRXCodeRet can answer -18078 and -18079, yet the name table has no row for them, so a trace line
// shows them as unknown. A new row also has to raise the count of 43 asserted beside that table.
TEST(CodeName, NamedCodesAndTheTwoWithoutName) {
  EXPECT_STREQ(CodeName(DRXH_ERROR), "DRXH_ERROR");
  EXPECT_STREQ(CodeName(0), "DRXH_OK");
  EXPECT_STREQ(CodeName(DRXH_INVALID_DECRYPTION), "DRXH_INVALID_DECRYPTION");
  EXPECT_STREQ(CodeName(-18078), "Unknown error code");
  EXPECT_STREQ(CodeName(-18079), "Unknown error code");
  EXPECT_STREQ(CodeName(-18002), "Unknown error code");
}

// Only the pointer is tested. No ownership is recorded, so a release answers 1 without an earlier
// request.
TEST(ReaderOwnership, AlwaysGrantedForANamedReader) {
  EXPECT_EQ(RequestOwnershipForReader("Sim Reader 0"), 1);
  EXPECT_EQ(RequestOwnershipForReader(nullptr), 0);
  EXPECT_EQ(ReleaseOwnershipForReader("Sim Reader 0"), 1);
  EXPECT_EQ(IsTServicesEnabled(), 0);
}

// The trace: what one call writes to the trace log, run in a child process
// so that the log's configuration is read afresh. The text of every file in
// <root>/trace; with the configuration missing, the trace is off.
std::string TraceOf(const std::function<void()>& call, bool traceOn) {
  tl::testing::TempRoot root;
  // Made even when the trace stays off, because the directory_iterator below throws on a missing
  // folder.
  std::filesystem::create_directories(root.Path("trace"));
  if (traceOn) root.EnableTrace();
  // The child's copy of the last traced code ends with it, so one case cannot silence a line in
  // the next. The 0 is the child's exit status.
  EXPECT_EQ(tl::testing::RunInChild([&] {
              call();
              return 0;
            }),
            0);
  std::string text;
  // The files come in no fixed order, which is enough for callers that count and search.
  for (const auto& entry : std::filesystem::directory_iterator(root.Path("trace"))) {
    std::ifstream in(entry.path());
    std::stringstream s;
    s << in.rdbuf();
    text += s.str();
  }
  return text;
}

struct TraceCase {
  const char* name;
  std::function<void()> call;
  std::string line;  // the end of the one line written; empty: nothing
};
// gtest finds this overload by argument-dependent lookup, so it has to stay in the type's
// namespace. Without it a failure would print the struct as raw bytes.
void PrintTo(const TraceCase& c, std::ostream* out) { *out << c.name; }

// Counts occurrences of the part rather than lines; the two agree as long as the part stands once
// in each line, as the log tag does.
size_t Lines(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class LayerTrace : public ::testing::TestWithParam<TraceCase> {};

// One line per code where it arose: the call's place, the lower code and
// the layer code; an export's own result only when no map traced it.
TEST_P(LayerTrace, OneLineWhereTheCodeArose) {
  const std::string text = TraceOf(GetParam().call, true);
  if (GetParam().line.empty()) {
    EXPECT_EQ(Lines(text, "|DRXHAT|"), 0u) << text;
    return;
  }
  EXPECT_EQ(Lines(text, "|DRXHAT|"), 1u) << text;
  // The calls pass no place of their own, so this shows that the default CallSite names the
  // caller's file and that its folders are cut off.
  EXPECT_NE(text.find("codes_test.cpp:"), std::string::npos) << text;
  // The added line break ties the expected text to the end of the line, so anything written after
  // the code's name fails the test.
  EXPECT_NE(text.find(GetParam().line + "\n"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LayerTrace,
    ::testing::Values(
        TraceCase{"ModuleCode", [] { (void)DRXCodeRet(-20001); }, "module code -20001 became -18001 DRXH_BAD_PARAM"},
        TraceCase{"PcscResult", [] { (void)DRXCodeRet(1); }, "PC/SC result (drxcom) 1 became -18001 DRXH_BAD_PARAM"},
        TraceCase{"ModuleCodeThroughAsLayerCode", [] { (void)AsLayerCode(-20019); },
                  "module code -20019 became -18048 DRXH_REMOVED_CARD"},
        TraceCase{"PinCacheResult", [] { (void)DBICodeRet(-9); }, "PIN cache result -9 became -18001 DRXH_BAD_PARAM"},
        TraceCase{"ExportsOwnCode", [] { TraceError("DRXHPassThru", DRXH_BAD_PARAM); },
                  "DRXHPassThru: answers -18001 DRXH_BAD_PARAM"},
        TraceCase{"ExportAnswersAMappedCode",
                  [] {
                    (void)DRXCodeRet(-20008);
                    // Equals the code the map has just traced, so no second line is written.
                    // TraceError then clears that memory, and the same code would be traced again
                    // in a later call.
                    TraceError("DRXHAuthenticateEx", DRXH_BAD_AUTH);
                  },
                  "module code -20008 became -18003 DRXH_BAD_AUTH"},
        TraceCase{"OkWritesNothing",
                  [] {
                    (void)DRXCodeRet(0);
                    (void)DBICodeRet(0);
                    (void)AsLayerCode(DRXH_BAD_PARAM);
                    // All four calls stay silent: three deal with DRXH_OK, and AsLayerCode returns
                    // -18001 before it reaches a map because the value is already a layer code.
                    TraceError("DRXHConnectEx", DRXH_OK);
                  },
                  ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LayerTraceOff, NothingWithoutTheTraceConfigured) {
  const std::string text = TraceOf(
      [] {
        (void)DRXCodeRet(-20001);
        // Even with the trace on, this call would add nothing, as its code is the one mapped just
        // before; the line that has to stay away is the map's.
        TraceError("DRXHPassThru", DRXH_BAD_PARAM);
      },
      false);
  // Compares the whole text and not just the tag, so output of any other kind fails too.
  EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace tl::drxh
