// The Java BSI bridge in a JVM: the test spawns `java` on our own classes
// (test/java) with test providers (provider.cpp) named in a TempRoot
// registry, and reads one "name=result" line per native call. Also the
// bridge's byte handling in-process: wiped buffers and records, the reader
// multi-string, hexadecimal text.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_watch.h"
#include "bsibridge.h"
#include "tl/test_support.h"

// POSIX leaves it to the program to declare environ. Run copies it to build the environment of the
// JVM.
extern char** environ;

namespace tl::bsi {
namespace {

using Results = std::map<std::string, std::string>;

// The folder of this test program, where the bridge and the test providers
// are built.
std::string BuildDir() {
  // readlink writes no closing zero, so the path is built from the returned count. A failed call
  // gives an empty path, and an empty folder name with it.
  char self[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  return path.substr(0, path.rfind('/'));
}

// The AddressSanitizer runtime this program runs with (a sanitizer build),
// else empty.
std::string AsanRuntime() {
  // The lookup by name finds the runtime only if it is in this process, and dladdr then tells
  // which file it came from.
  Dl_info info{};
  void* symbol = dlsym(RTLD_DEFAULT, "__asan_init");
  if (symbol == nullptr || dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return "";
  const std::string path = info.dli_fname;
  // A runtime linked into the program itself would give the program's own path, which can't be
  // preloaded into java; the file name test turns that case into an empty answer.
  return path.find("libclang_rt.asan") != std::string::npos ? path : "";
}

// An unset variable and an empty one both give an empty string, so SetUp falls back to `java` for
// either.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A registry section with the three provider names (an empty name: no value).
std::string Section(const std::string& subkey, const std::string& crypto, const std::string& storage,
                    const std::string& utility) {
  // Builds one section in registry file form, with a blank line at its end so that sections can be
  // joined with +. Leaving out a name makes the incomplete section that the configuration tests
  // need.
  std::string text = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\GSC\\BSI\\2.1\\" + subkey + "]\n";
  if (!crypto.empty()) text += "\"CryptoDLL\"=\"" + crypto + "\"\n";
  if (!storage.empty()) text += "\"StorageDLL\"=\"" + storage + "\"\n";
  if (!utility.empty()) text += "\"UtilityDLL\"=\"" + utility + "\"\n";
  return text + "\n";
}

// Each test writes the registry first, then runs the natives in a fresh JVM and compares the
// returned text. The order matters, since the bridge opens its providers once per process, at the
// first native call. Where the answer to Java isn't enough, the provider's log shows what
// arguments got through.
class BsiJava : public ::testing::Test {
 protected:
  // The JVM the build found (TL_JAVA, set by CTest), else `java` from PATH;
  // the classes are built beside this program.
  void SetUp() override {
    java_ = Env("TL_JAVA");
    if (java_.empty()) java_ = "java";
    jar_ = BuildDir() + "/tlbsitest.jar";
  }

  // A provider built beside the test, named by its path without ".so".
  std::string Built(const std::string& provider) const { return BuildDir() + "/libtlbsitest_" + provider; }
  // A section naming all three built providers. The default subkey is the one that wins over other
  // complete sections.
  std::string Full(const std::string& subkey = "Quenhold") const {
    return Section(subkey, Built("crypto"), Built("storage"), Built("utility"));
  }
  void WriteRegistry(const std::string& sections) const {
    // The parent key comes first and holds no values; the given sections follow it in order, and
    // that order decides which complete subkey serves.
    root_.WriteFile("reg/tlregdef.reg",
                    "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\GSC\\BSI\\2.1]\n\n" + sections);
  }

  // Runs the natives in a new JVM with the extra environment; the results
  // by name.
  Results Run(const std::vector<std::string>& calls, const std::vector<std::string>& extraEnv = {}) const {
    // The library path lets the JVM find the bridge in the build folder. The names of the calls
    // follow the class name, so they arrive as arguments of its main method.
    std::vector<std::string> args = {java_, "-Xcheck:jni", "-Djava.library.path=" + BuildDir(), "-cp", jar_,
                                     "gov.gsc.test.BridgeCheck"};
    args.insert(args.end(), calls.begin(), calls.end());
    std::vector<std::string> extra = extraEnv;
    // LeakSanitizer cannot scan a JVM, and the JVM handles its own faults.
    if (const std::string runtime = AsanRuntime(); !runtime.empty()) {
      // The java program itself isn't built with the sanitizer, so the runtime has to be loaded
      // ahead of an instrumented bridge.
      extra.push_back("LD_PRELOAD=" + runtime);
      extra.push_back("ASAN_OPTIONS=detect_leaks=0:handle_segv=0");
    }
    // This process's environment, less the variables given anew.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      // The name keeps its '=', so that replacing TL_A= doesn't also drop TL_AB=. An entry without
      // '=' is kept whole, because npos + 1 is 0 and gives an empty name.
      const std::string name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      // rfind from position 0 is a test for a prefix. The inherited entry is dropped, as two
      // entries of one name would leave it open which of them the child reads.
      for (const std::string& x : extra) replaced = replaced || x.rfind(name, 0) == 0;
      if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    // The pointers lead into the strings of args and env, so neither vector may change between
    // here and the spawn. Both lists end with a null pointer, as exec requires.
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    for (std::string& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output and error go to the same pipe, so JVM warnings land in the text that is searched
    // below and printed on failure.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, java_.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before reading, or read would wait for an end of file
    // that can't come.
    close(out[1]);
    std::string text;
    char buffer[4096];
    // Reads to the end before waiting for the child. The other way round, a child with more output
    // than the pipe holds would block while the parent waits for it.
    for (ssize_t n; rc == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    if (rc == 0) waitpid(pid, &status, 0);
    EXPECT_EQ(rc, 0);
    // The status stays 0 if the spawn failed, which would pass this check; that is why rc has a
    // check of its own.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    // -Xcheck:jni reports every misuse of the JNI.
    EXPECT_EQ(text.find("WARNING"), std::string::npos) << text;
    // Lines are split at the first '=', so "certificate=bytes:100:last=99" keeps
    // "bytes:100:last=99" as its value. Lines without '=' are skipped, and a repeated name keeps
    // its last value.
    Results results;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (const size_t eq = line.find('='); eq != std::string::npos) results[line.substr(0, eq)] = line.substr(eq + 1);
    return results;
  }

  // One entry for each line the test providers wrote, for checks on lengths and values that Java
  // can't see.
  std::vector<std::string> ProviderLog() const {
    std::vector<std::string> lines;
    std::istringstream in(root_.ReadFile("provider.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // GoogleTest makes a new fixture object for each test, so registry and log aren't shared between
  // tests.
  tl::testing::TempRoot root_;
  std::string java_, jar_;
};

TEST_F(BsiJava, Configuration_QuenholdMissingTheFirstCompleteSubkeyServes) {
  // The first subkey lacks UtilityDLL; the second has all three.
  WriteRegistry(Section("First", "nowhere_crypto", "nowhere_storage", "") + Full("Second") +
                Section("Third", "nowhere_crypto", "nowhere_storage", "nowhere_utility"));
  // One call served by the utility provider and one by the crypto provider, so both names must
  // have come from the second section. The nowhere names on either side lead to no library.
  const Results r = Run({"version", "certificate"});
  EXPECT_EQ(r.at("version"), "Tolvane test provider utility");
  EXPECT_EQ(r.at("certificate"), "bytes:100:last=99");
}

TEST_F(BsiJava, Configuration_QuenholdWinsAndBareNamesComeFromTheInstallRoot) {
  // The built name lacks ".so", so it is added for the link target. The link makes the library
  // reachable by a bare name in the lib folder of the test's root.
  ASSERT_EQ(symlink((Built("utility") + ".so").c_str(), root_.Path("lib/tlbsitest_utility.so").c_str()), 0);
  WriteRegistry(Full("First") + Section("Quenhold", Built("crypto"), Built("storage"), "tlbsitest_utility"));
  const Results r = Run({"version", "cuid"});
  EXPECT_EQ(r.at("version"), "Tolvane test provider utility");
  EXPECT_EQ(r.at("cuid"), "0aff");
}

TEST_F(BsiJava, Providers_MissingFunctionsRaiseOrAnswerNull) {
  // The sparse providers open but lack some functions, and the storage name opens nothing.
  // Certificate still answers, so one missing function doesn't disable the rest of its provider.
  WriteRegistry(Section("Quenhold", Built("crypto_sparse"), "nowhere_storage", Built("utility_sparse")));
  const Results r = Run({"compute", "passthru", "disconnect", "certificate", "readValue", "tagList"});
  EXPECT_EQ(r.at("compute"), "BSI:11:pkiCompute error");
  // Passthru looks its function up without raising, so Java gets null here, where disconnect gets
  // an exception with the function's name.
  EXPECT_EQ(r.at("passthru"), "null");
  EXPECT_EQ(r.at("disconnect"), "BSI:11:failed to load function gscBsiUtilDisconnect");
  EXPECT_EQ(r.at("certificate"), "bytes:100:last=99");
  EXPECT_EQ(r.at("readValue"), "BSI:11:gscBsiGcReadValue error");  // no storage provider at all
  EXPECT_EQ(r.at("tagList"), "null");
}

// No provider opens: every native finds its function missing.
TEST_F(BsiJava, Providers_EveryNativeWithItsFunctionMissing) {
  WriteRegistry(Section("Quenhold", "nowhere_crypto", "nowhere_storage", "nowhere_utility"));
  // Code 11 marks the natives that raise. Those expected as "null" or "0" return quietly, and Java
  // has to tell this from the value alone.
  const std::pair<const char*, const char*> kTable[] = {
      {"cryptoProperties", "BSI:11:gscBsiGetCryptoProperties error"},
      {"certificate", "BSI:11:pkiReadCertificate error"},
      {"compute", "BSI:11:pkiCompute error"},
      {"internalAuthenticate", "BSI:11:gscBsiSkiInternalAuthenticate error"},
      {"challenge", "BSI:11:gscBsiGetChallenge error"},
      {"pinVerified", "BSI:11:utilIsPINVerified error"},
      {"pinTries", "BSI:11:utilGetLeftPINTries error"},
      {"changePin", "BSI:11:gscXsiUtilChangePIN error"},
      {"readValue", "BSI:11:gscBsiGcReadValue error"},
      {"updateValue", "BSI:11:gcUpdateValue error"},
      {"dataCreate", "BSI:11:gscBsiGcDataCreate error"},
      {"dataDelete", "BSI:11:gscBsiGcDataDelete error"},
      {"tagList", "null"},
      {"containerProperties", "BSI:11:gscBsiGcGetContainerProperties error"},
      {"connect", "0"},
      {"disconnect", "BSI:11:failed to load function gscBsiUtilDisconnect"},
      {"acquire254", "BSI:11:Java_gov_gsc_classes_GSCBSI_gscBsiUtilAcquireContext error"},
      {"releaseContext", "BSI:11:failed to load function gscBsiUtilReleaseContext"},
      {"beginTransaction", "BSI:11:failed to load function gscBsiUtilBeginTransaction"},
      {"endTransaction", "BSI:11:failed to load function gscBsiUtilEndTransaction"},
      {"cardStatus", "BSI:11:failed to load function gscBsiUtilGetCardStatus"},
      {"cardProperties", "BSI:11:getCryptoACR error"},
      {"errorText", "null"},
      {"readers", "null"},
      {"version", "BSI:11:utilGetVersion error"},
      {"passthru", "null"},
      {"cuid", "BSI:11:failed to load function gscXsiUtilGetCuid"},
      {"atr", "BSI:11:failed to load function gscXsiUtilGetCardATR"},
      {"managerState", "BSI:11:failed to load function gscXsiUtilGetCardManagerState"},
  };
  std::vector<std::string> calls;
  for (const auto& [call, expected] : kTable) calls.emplace_back(call);
  const Results r = Run(calls);
  for (const auto& [call, expected] : kTable) {
    // Checked before at(), which would throw on a missing name without telling which call gave no
    // line.
    ASSERT_EQ(r.count(call), 1u) << call;
    EXPECT_EQ(r.at(call), expected) << call;
  }
}

TEST_F(BsiJava, SizedOutput_TheLastByteNeverReachesJava) {
  WriteRegistry(Full());
  const Results r = Run({"certificate", "readValue", "tagList", "internalAuthenticate", "compute", "updateValue",
                         "challenge", "cardProperties", "version"});
  EXPECT_EQ(r.at("certificate"), "bytes:100:last=99");
  EXPECT_EQ(r.at("readValue"), "null");
  // Tags come as shorts, so 128 and 255 stay positive; as Java bytes they would read -128 and -1.
  EXPECT_EQ(r.at("tagList"), "shorts:[1, 128, 255]");
  EXPECT_EQ(r.at("internalAuthenticate"), "bytes:8:last=9");
  EXPECT_EQ(r.at("compute"), "bytes:4:last=4");
  EXPECT_EQ(r.at("updateValue"), "ok");
  EXPECT_EQ(r.at("challenge"), "bytes:7:last=7");
  EXPECT_EQ(r.at("cardProperties"), "card:7:bytes:4:last=1");
  EXPECT_EQ(r.at("version"), "Tolvane test provider utility");
  // Data with its zero byte (+1), the challenge without.
  const std::vector<std::string> log = ProviderLog();
  // Looks for the line anywhere in the log, so the order of the calls doesn't matter to the check.
  EXPECT_NE(std::find(log.begin(), log.end(), "compute length=4"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "internalAuthenticate length=3"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "update tag=33 length=4 last=0"), log.end());
}

TEST_F(BsiJava, SizedOutput_SecondCallMayNotReportMoreThanTheFirst) {
  WriteRegistry(Full());
  // Code 23 is the bridge's own refusal: a second length above the first wouldn't fit the buffer
  // that was allocated from the first.
  EXPECT_EQ(Run({"challenge"}, {"TL_BSITEST_GROW=1"}).at("challenge"), "BSI:23:gscBsiGetChallenge error");
  EXPECT_EQ(Run({"certificate"}, {"TL_BSITEST_CERT=0"}).at("certificate"), "null");
}

TEST_F(BsiJava, Passthru_ReportedLengthMustLieInTheResponseBuffer) {
  WriteRegistry(Full());
  // One byte is dropped from each reported length, so 3 gives 2 bytes and 1 gives an empty array.
  // The values 0 and 1025 lie just outside the range of 1 to 1024. For 1024 the last byte kept has
  // index 1022: 144 + 1022 is 1166, and modulo 256 that is 142.
  const std::pair<const char*, const char*> kCases[] = {
      {"3", "bytes:2:last=145"},  {"1", "bytes:0"},
      {"1024", "bytes:1023:last=142"},  // 0x90 + 1022, as a byte
      {"0", "BSI:23:gscBsiUtilPassthru error"}, {"1025", "BSI:23:gscBsiUtilPassthru error"},
  };
  // The setting travels in the environment, which is fixed when a process starts, so each case
  // needs its own JVM.
  for (const auto& [reported, expected] : kCases)
    EXPECT_EQ(Run({"passthru"}, {std::string("TL_BSITEST_PASSTHRU=") + reported}).at("passthru"), expected)
        << reported;
}

TEST_F(BsiJava, AcquireContext_AuthenticatorValuesUpTo254Bytes) {
  WriteRegistry(Full());
  // Covers the edges of the native: the longest value, one byte too many, a null value, no vector
  // and an empty vector. The last two differ in code, 7 for null and 23 for a count below 1.
  const Results r = Run({"acquire254", "acquire255", "acquireNullValue", "acquireNullVector", "acquireEmpty"});
  const std::string message = "Java_gov_gsc_classes_GSCBSI_gscBsiUtilAcquireContext error";
  EXPECT_EQ(r.at("acquire254"), "ok");
  EXPECT_EQ(r.at("acquire255"), "BSI:7:" + message);
  EXPECT_EQ(r.at("acquireNullValue"), "ok");
  EXPECT_EQ(r.at("acquireNullVector"), "BSI:7:" + message);
  EXPECT_EQ(r.at("acquireEmpty"), "BSI:23:" + message);
  const std::vector<std::string> log = ProviderLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "acquire type=1 reference=128 length=254 text=254"), log.end());
  // The null value did reach the provider, as a record of length 0, and wasn't skipped.
  EXPECT_NE(std::find(log.begin(), log.end(), "acquire type=1 reference=128 length=0 text=0"), log.end());
}

TEST_F(BsiJava, Utility_HexTextReaderVectorAndCardCalls) {
  WriteRegistry(Full());
  // All calls share one JVM, and with it one set of loaded providers.
  const Results r = Run({"cuid", "atr", "readers", "managerState", "errorText", "connectNull", "beginTransaction",
                         "pinTries", "pinVerified", "pinTriesNullAid", "changePin", "changePinEmpty",
                         "cryptoProperties", "containerProperties"});
  EXPECT_EQ(r.at("cuid"), "0aff");
  EXPECT_EQ(r.at("atr"), "3b888001");
  EXPECT_EQ(r.at("readers"), "vector:2:[Reader A, Reader B]");
  EXPECT_EQ(r.at("managerState"), "5");
  EXPECT_EQ(r.at("errorText"), "no error");
  // A null reader name is accepted; the log line checked below shows it arriving as an empty text
  // of length 1.
  EXPECT_EQ(r.at("connectNull"), "77");
  EXPECT_EQ(r.at("beginTransaction"), "ok");
  EXPECT_EQ(r.at("pinTries"), "2");  // the provider's tries, whatever its result
  EXPECT_EQ(r.at("pinVerified"), "false");
  // A null aid is refused with code 7, the code also used for an empty PIN in changePinEmpty.
  EXPECT_EQ(r.at("pinTriesNullAid"), "BSI:7:utilGetLeftPINTries error");
  EXPECT_EQ(r.at("changePin"), "ok");
  EXPECT_EQ(r.at("changePinEmpty"), "BSI:7:gscXsiUtilChangePIN error");
  EXPECT_EQ(r.at("cryptoProperties"), "crypto:2048:8:7/[7, 8, 9, 10]/70/700");
  EXPECT_EQ(r.at("containerProperties"), "container:12/4000:2.1.0:4/[4, 3, 2, 1]/4/4");
  const std::vector<std::string> log = ProviderLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "connect reader= length=1"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "begin blocking=1"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "changePin old=4 new=6"), log.end());
}

TEST_F(BsiJava, ReaderList_ScannedWithinItsReportedLength) {
  WriteRegistry(Full());
  // The last name has no zero byte inside the reported 17 bytes.
  EXPECT_EQ(Run({"readers"}, {"TL_BSITEST_READERS=cut"}).at("readers"), "vector:2:[Reader A, Reader B]");
}

TEST_F(BsiJava, Providers_LoadedOnceUnderConcurrentFirstCalls) {
  WriteRegistry(Full());
  // The providers are opened behind std::call_once, so callers that arrive during the loading wait
  // for it and then find their functions.
  EXPECT_EQ(Run({"concurrent"}).at("concurrent"), "16/16");
  std::vector<std::string> loads;
  for (const std::string& line : ProviderLog())
    if (line.rfind("load ", 0) == 0) loads.push_back(line);
  // Comparing the whole list checks two things at once: each provider was loaded a single time,
  // and in the order crypto, storage, utility.
  EXPECT_EQ(loads, (std::vector<std::string>{"load crypto", "load storage", "load utility"}));
}

// ---- in-process ---------------------------------------------------------------------------------

TEST(BsiBuffers, FillAuthenticatorRecord_ValuesAsText) {
  AuthenticatorRecord record;
  const std::string value = "12\0" "34";
  ASSERT_TRUE(FillAuthenticatorRecord(1, 0x80, reinterpret_cast<const uint8_t*>(value.data()), 5, &record));
  EXPECT_STREQ(record.value, "12");
  EXPECT_EQ(record.valueLength, 5u);
  // 254 bytes is the longest value a record takes; the closing zero then sits at index 254.
  const std::string longest(254, '9');
  ASSERT_TRUE(FillAuthenticatorRecord(1, 0x80, reinterpret_cast<const uint8_t*>(longest.data()), 254, &record));
  EXPECT_EQ(record.value[254], '\0');
  EXPECT_EQ(std::string(record.value), longest);
  // The same bytes given with length 255 are refused, which AcquireContext reports to Java as code
  // 7.
  EXPECT_FALSE(FillAuthenticatorRecord(1, 0x80, reinterpret_cast<const uint8_t*>(longest.data()), 255, &record));
  // A null pointer is allowed with length 0 and leaves an empty text; this is the record made for
  // an authenticator without a value.
  ASSERT_TRUE(FillAuthenticatorRecord(2, 3, nullptr, 0, &record));
  EXPECT_EQ(record.valueLength, 0u);
  EXPECT_EQ(record.value[0], '\0');
}

TEST(BsiBuffers, WipedBuffer_PinCopiesAreWipedBeforeTheyAreFreed) {
  // Set up before the buffer exists, so that it is watching when the memory is given back.
  tl::api::testing::FreedScan scan("31415926");
  {
    // The inner block ends the buffer's life before the result is read; without it nothing would
    // have been freed yet and the check would prove nothing.
    WipedBuffer records;
    ASSERT_TRUE(records.Allocate(2 * sizeof(AuthenticatorRecord)));
    const std::string pin = "31415926";
    ASSERT_TRUE(FillAuthenticatorRecord(1, 0x80, reinterpret_cast<const uint8_t*>(pin.data()), pin.size(),
                                        reinterpret_cast<AuthenticatorRecord*>(records.data())));
  }
  EXPECT_EQ(scan.FreedWithPattern(), 0);
}

TEST(BsiBuffers, ReaderNames_WithinTheLength) {
  struct Case {
    // Built with an explicit length, because a plain literal would stop at the first zero.
    std::string list;
    std::vector<std::string> names;
  };
  // The scan is led by the length, not by the first empty name: 7 bytes with three zeros in a row
  // still give "A", two empty names and "B". A last name without its zero counts, while a list of
  // 2 bytes is too short to hold any.
  const Case kCases[] = {
      {std::string("A\0B\0\0", 5), {"A", "B"}},
      {std::string("Reader A\0Reader B", 17), {"Reader A", "Reader B"}},
      {std::string("AB\0", 3), {"AB"}},
      {std::string("A\0", 2), {}},
      {std::string("A\0\0\0B\0\0", 7), {"A", "", "", "B"}},
  };
  for (const Case& c : kCases) {
    // Exactly the reported bytes, so a read past them is seen.
    std::vector<uint8_t> bytes(c.list.begin(), c.list.end());
    // The size printed on failure picks out the case, since the five lists all differ in length.
    EXPECT_EQ(ReaderNames(bytes.data(), bytes.size()), c.names) << c.list.size();
  }
}

TEST(BsiBuffers, HexText_LowerCaseTwoDigitsPerByte) {
  // 0x0A needs its leading zero, and 0xFF and 0x9C have the top bit set, which would print wrongly
  // if a byte were taken as signed. Length 0 gives an empty text.
  const uint8_t bytes[] = {0x0A, 0xFF, 0x00, 0x9C};
  EXPECT_EQ(HexText(bytes, 2), "0aff");
  EXPECT_EQ(HexText(bytes, 4), "0aff009c");
  EXPECT_EQ(HexText(bytes, 0), "");
}

}  // namespace
}  // namespace tl::bsi
