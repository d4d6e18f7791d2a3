// The layer's result codes: the maps of the lower layers' codes, the name
// table and the numbering conversions between the DRXH* API and the card
// modules. All pure.
#include <cstddef>
#include <iterator>
#include <string_view>

#include "layer.h"
#include "tllog.h"

namespace tl::drxh {
namespace {

struct CodeRow {
  int64_t from;
  int32_t to;
};

// DRXCodeRet: every row with the condition behind it.
constexpr CodeRow kDrxCodes[] = {
    {0, DRXH_OK},
    {1, DRXH_BAD_PARAM},                  // drxcom: invalid parameter or value
    {2, DRXH_INSUFFICIENT_BUFFER},        // drxcom: insufficient buffer
    {3, DRXH_INVALID_HANDLE},             // drxcom: invalid handle
    {4, DRXH_NO_MEMORY},                  // drxcom: no memory
    {5, DRXH_UNKNOWN_READER},             // drxcom: unknown reader
    {6, DRXH_REMOVED_CARD},               // drxcom: card removed
    {7, DRXH_RESET_CARD},                 // drxcom: card reset
    {8, DRXH_NOT_TRANSACTED},             // drxcom: not transacted
    {11, DRXH_CANCELLED},                 // drxcom: cancelled, timed-out wait
    {13, DRXH_NO_SERVICE},                // drxcom: no PC/SC service
    {14, DRXH_SERVICE_STOPPED},           // drxcom: PC/SC service stopped
    {16, DRXH_SHARING_VIOLATION},         // drxcom: sharing violation
    {18, DRXH_READER_UNAVAILABLE},        // drxcom: reader unavailable
    {19, DRXH_UNKNOWN_READER},            // drxcom: reader unsupported
    {20, DRXH_UNKNOWN_READER},            // drxcom: duplicate reader
    {21, DRXH_READER_UNAVAILABLE},        // drxcom: internal reader condition
    {27, DRXH_CARD_STATE_UNAVAILABLE},    // drxcom: unresponsive card
    {100, DRXH_UNKNOWN_ERROR},            // drxcom: any other PC/SC error
    {-20001, DRXH_BAD_PARAM},             // DRXCARD_BADPARAM
    {-20002, DRXH_NOT_IMPLEMENTED},       // DRXCARD_NOTIMPLEMENTED
    {-20003, DRXH_NOT_IMPLEMENTED},       // DRXCARD_NOTSUPPORTED
    {-20004, DRXH_UNKNOWN_ERROR},         // DRXCARD_UNKNOWN_ERROR
    {-20005, DRXH_READ_FAILURE},          // DRXCARD_READFAILURE
    {-20006, DRXH_WRITE_FAILURE},         // DRXCARD_WRITEFAILURE
    {-20007, DRXH_NOT_AUTHENTICATED},     // DRXCARD_ACCESSDENIED
    {-20008, DRXH_BAD_AUTH},              // DRXCARD_BADAUTHENTICATION
    {-20009, DRXH_BAD_VERSION},           // module bad version
    {-20010, DRXH_NOT_INITIALIZED},       // DRXCARD_NOTINITIALIZED
    {-20011, DRXH_INIT_FAILED},           // DRXCARD_INITFAILED
    {-20012, DRXH_DELETE_FAILED},         // DRXCARD_DELETEFAILED
    {-20013, DRXH_BAD_PARAM},             // DRXCARD_BADARC
    {-20014, DRXH_NO_MORE_ID},            // DRXCARD_NOMOREID
    {-20015, DRXH_UNKNOWN_ID},            // DRXCARD_UNKNOWNCREDID
    {-20016, DRXH_BAD_PARAM},             // DRXCARD_UNKNOWNATT
    {-20017, DRXH_COMMUNICATION_ERROR},   // DRXCARD_COMMUNICATIONERROR
    {-20018, DRXH_RESET_CARD},            // DRXCARD_RESETCARD
    {-20019, DRXH_REMOVED_CARD},          // DRXCARD_REMOVEDCARD
    {-20020, DRXH_CARD_LOCKED},           // DRXCARD_CARDLOCKED
    {-20021, DRXH_BAD_AUTH},              // DRXCARD_UNLOCKFAILED
    {-20022, DRXH_NO_MEMORY},             // DRXCARD_NOMEMORY
    {-20023, DRXH_INVALID_HANDLE},        // DRXCARD_INVALIDCONTEXT
    {-20024, DRXH_INVALID_KEY},           // DRXCARD_KEYALEADYUSED
    {-20025, DRXH_INVALID_KEY},           // DRXCARD_KEYNOTINITIALIZED
    {-20026, DRXH_INVALID_HANDLE},        // DRXCARD_NOSN
    {-20027, DRXH_UNKNOWN_ID},            // DRXCARD_CORRUPTEDCARD
    {-20028, DRXH_BAD_PARAM},             // DRXCARD_UNKNOWNAR
    {-20030, DRXH_INSUFFICIENT_BUFFER},   // DRXCARD_BUFFERTOOSMALL
    {-20031, DRXH_INVALID_KEY},           // DRXCARD_INVALIDKEY
    {-20032, DRXH_GEN_KEY_FAILED},        // DRXCARD_GENKEYFAILED
    {-20034, DRXH_INVALID_ID},            // DRXCARD_BADAID
    {-20038, DRXH_NO_MORE_SPACE},         // DRXCARD_NOMORESPACE
    {-20039, DRXH_NO_CERTIFICATE},        // DRXCARD_NOCERTIFICATE
    {-20040, DRXH_PIN_INVALID_LENGTH},    // DRXCARD_BADPINLENGTH
    {-20041, DRXH_CM_LOCKED},             // DRXCARD_CM_LOCKED
    {-12000, DRXH_REMOVED_CARD},          // cache facade: item not found
    // Every other value, -20042 (wrong card edge, after its one refresh) and
    // the drxcom internal codes among them, is DRXH_ERROR.
};

// DBICodeRet below the pass-through range.
constexpr CodeRow kPinCacheCodes[] = {
    {0, DRXH_OK},
    {-1, DRXH_BAD_AUTH},
    {-4, DRXH_BAD_PARAM},             // a required pointer is null
    {-5, DRXH_CANCELLED},             // the PIN prompt cancelled or timed out
    {-6, DRXH_NOT_AUTHENTICATED},     // no PIN prompt can be shown: the caller must give the PIN
    {-7, DRXH_NO_MEMORY},             // out of memory, daemon full
    {-9, DRXH_BAD_PARAM},             // any other failure of the client
    {-11, DRXH_CANCELLED},            // PIN change without both PINs
    {-12, DRXH_INSUFFICIENT_BUFFER},  // output too small
    {-20, DRXH_REMOVED_CARD},
};

struct NameRow {
  int32_t code;
  const char* name;
};

// The 43 names of the name table.
constexpr NameRow kNames[] = {
    {DRXH_OK, "DRXH_OK"},
    {DRXH_ERROR, "DRXH_ERROR"},
    {DRXH_BAD_PARAM, "DRXH_BAD_PARAM"},
    {DRXH_BAD_AUTH, "DRXH_BAD_AUTH"},
    {DRXH_INVALID_ID, "DRXH_INVALID_ID"},
    {DRXH_READ_FAILURE, "DRXH_READ_FAILURE"},
    {DRXH_WRITE_FAILURE, "DRXH_WRITE_FAILURE"},
    {DRXH_BAD_VERSION, "DRXH_BAD_VERSION"},
    {DRXH_CANCELLED, "DRXH_CANCELLED"},
    {DRXH_INVALID_HANDLE, "DRXH_INVALID_HANDLE"},
    {DRXH_NO_MEMORY, "DRXH_NO_MEMORY"},
    {DRXH_INSUFFICIENT_BUFFER, "DRXH_INSUFFICIENT_BUFFER"},
    {DRXH_UNKNOWN_READER, "DRXH_UNKNOWN_READER"},
    {DRXH_UNKNOWN_CARD, "DRXH_UNKNOWN_CARD"},
    {DRXH_UNKNOWN_ERROR, "DRXH_UNKNOWN_ERROR"},
    {DRXH_NOT_TRANSACTED, "DRXH_NOT_TRANSACTED"},
    {DRXH_READER_UNAVAILABLE, "DRXH_READER_UNAVAILABLE"},
    {DRXH_NO_SERVICE, "DRXH_NO_SERVICE"},
    {DRXH_SERVICE_STOPPED, "DRXH_SERVICE_STOPPED"},
    {DRXH_RESET_CARD, "DRXH_RESET_CARD"},
    {DRXH_REMOVED_CARD, "DRXH_REMOVED_CARD"},
    {DRXH_CARD_STATE_UNAVAILABLE, "DRXH_CARD_STATE_UNAVAILABLE"},
    {DRXH_CARD_STATE_EMPTY, "DRXH_CARD_STATE_EMPTY"},
    {DRXH_CARD_STATE_PRESENT, "DRXH_CARD_STATE_PRESENT"},
    {DRXH_CARD_LOCKED, "DRXH_CARD_LOCKED"},
    {DRXH_LOAD_LIB_FAILED, "DRXH_LOAD_LIB_FAILED"},
    {DRXH_PIN_WEAK, "DRXH_PIN_WEAK"},
    {DRXH_PIN_INVALID_LENGTH, "DRXH_PIN_INVALID_LENGTH"},
    {DRXH_NOT_IMPLEMENTED, "DRXH_NOT_IMPLEMENTED"},
    {DRXH_NOT_AUTHENTICATED, "DRXH_NOT_AUTHENTICATED"},
    {DRXH_INIT_FAILED, "DRXH_INIT_FAILED"},
    {DRXH_DELETE_FAILED, "DRXH_DELETE_FAILED"},
    {DRXH_NO_MORE_ID, "DRXH_NO_MORE_ID"},
    {DRXH_UNKNOWN_ID, "DRXH_UNKNOWN_ID"},
    {DRXH_COMMUNICATION_ERROR, "DRXH_COMMUNICATION_ERROR"},
    {DRXH_NOT_INITIALIZED, "DRXH_NOT_INITIALIZED"},
    {DRXH_NOT_AUTHORIZED, "DRXH_NOT_AUTHORIZED"},
    {DRXH_INVALID_KEY, "DRXH_INVALID_KEY"},
    {DRXH_GEN_KEY_FAILED, "DRXH_GEN_KEY_FAILED"},
    {DRXH_NO_MORE_SPACE, "DRXH_NO_MORE_SPACE"},
    {DRXH_NO_CERTIFICATE, "DRXH_NO_CERTIFICATE"},
    {DRXH_PIN_ALPHA, "DRXH_PIN_ALPHA"},
    {DRXH_INVALID_DECRYPTION, "DRXH_INVALID_DECRYPTION"},
};
static_assert(std::size(kNames) == 43);

template <size_t N>
int32_t Lookup(const CodeRow (&table)[N], int64_t code, int32_t otherwise) {
  for (const CodeRow& row : table)
    if (row.from == code) return row.to;
  return otherwise;
}

bool In(int32_t v, int32_t low, int32_t high) { return v >= low && v <= high; }

// Swaps a and b, keeps the values `keep` answers true for, else -1.
template <typename Keep>
int32_t SwapOrKeep(int32_t v, int32_t a, int32_t b, Keep keep) {
  if (v == a) return b;
  if (v == b) return a;
  return keep(v) ? v : -1;
}

// The last code a map of this thread traced, so that the export's own
// result line does not write it a second time.
thread_local int32_t t_traced = DRXH_OK;

// The file name without its folders.
const char* FileName(const char* path) {
  const std::string_view full(path);
  const size_t slash = full.rfind('/');
  return slash == std::string_view::npos ? path : path + slash + 1;
}

// One trace line for a code a map made; answers the code.
int32_t TraceMapped(const char* from, int64_t lower, int32_t code, const CallSite& where) {
  if (code == DRXH_OK) return code;
  t_traced = code;
  tllogLog("DRXHAT", TLLOG_ERROR, "%s:%u %s: %s %lld became %d %s", FileName(where.file),
           static_cast<unsigned>(where.line), where.function, from, static_cast<long long>(lower), code,
           CodeName(code));
  return code;
}

// What a lower code given to DRXCodeRet is: drxcom's PC/SC results are
// small positive numbers, the modules' codes negative.
const char* LowerKind(int64_t code) {
  if (code > 0) return "PC/SC result (drxcom)";
  if (code == -12000) return "cache facade code";
  return code <= -20000 && code > -21000 ? "module code" : "code";
}

}  // namespace

int32_t DRXCodeRet(int64_t code, CallSite where) {
  return TraceMapped(LowerKind(code), code, Lookup(kDrxCodes, code, DRXH_ERROR), where);
}

int32_t AsLayerCode(int32_t code, CallSite where) {
  return In(code, DRXH_ERROR - 999, DRXH_ERROR) ? code : DRXCodeRet(code, where);
}

int32_t DBICodeRet(int32_t code, CallSite where) {
  if (In(code, -19000, -18000)) return code;
  return TraceMapped("PIN cache result", code, Lookup(kPinCacheCodes, code, DRXH_UNKNOWN_ERROR), where);
}

const char* CodeName(int32_t code) {
  for (const NameRow& row : kNames)
    if (row.code == code) return row.name;
  return "Unknown error code";
}

void TraceError(const char* function, int32_t code, CallSite where) {
  if (code != DRXH_OK && code != t_traced)
    tllogLog("DRXHAT", TLLOG_ERROR, "%s:%u %s: answers %d %s", FileName(where.file),
             static_cast<unsigned>(where.line), function, code, CodeName(code));
  t_traced = DRXH_OK;
}

int32_t DRXHtoDRXCARDFamily(int32_t v) {
  return SwapOrKeep(v, 1, 2, [](int32_t x) { return x == 0 || x == 3 || In(x, 5, 7); });
}
int32_t DRXCARDtoDRXHFamily(int32_t v) { return DRXHtoDRXCARDFamily(v); }

int32_t DRXHtoDRXCARDTypes(int32_t v) { return In(v, 10, 36) || In(v, 38, 46) || In(v, 49, 60) ? v : -1; }
int32_t DRXCARDtoDRXHTypes(int32_t v) { return DRXHtoDRXCARDTypes(v); }

int32_t DRXHtoDRXCARDServices(int32_t v) {
  return SwapOrKeep(v, 303, 304, [](int32_t x) {
    return In(x, 100, 104) || In(x, 201, 205) || x == 209 || x == 301 || x == 302 || In(x, 401, 412);
  });
}
int32_t DRXCARDtoDRXHServices(int32_t v) { return DRXHtoDRXCARDServices(v); }

int32_t DRXHtoDRXCARDKey(int32_t v) {
  switch (v) {
    case 0: return 2;
    case 1: return 1;
    case 2: return 2;
    case 3: return 3;
    case 4: return 4;
    case 10: return 0;
    case 20: return 1;
    default: return -1;
  }
}

int32_t DRXCARDtoDRXHKey(int32_t v) {
  switch (v) {
    case 0: return 10;
    case 1: return 20;
    case 2: return 0;
    default: return -1;
  }
}

int32_t DRXHtoDRXCARDAccessRights(int32_t v) {
  switch (v) {
    case 203: return 207;
    case 207: return 208;
    case 208: return 203;
    default: return In(v, 200, 215) ? v : -1;
  }
}

int32_t DRXCARDtoDRXHAccessRights(int32_t v) {
  switch (v) {
    case 203: return 208;
    case 207: return 203;
    case 208: return 207;
    default: return In(v, 200, 215) ? v : -1;
  }
}

int32_t DRXHtoDRXCARDAttributes(int32_t v) {
  return v == 100 || In(v, 102, 114) || In(v, 150, 161) || v == 200 || v == 201 || In(v, 210, 219) ? v : -1;
}

int32_t DRXHtoDRXCARDAuth(int32_t v) { return v == 1 ? 3 : v == 2 ? 1 : -1; }
int32_t DRXCARDtoDRXHTagType(int32_t v) { return v == 0 || v == 1 ? v : -1; }
int32_t DRXCARDtoDRXHState(int32_t v) { return v == 0 || v == 1 ? v : -1; }
int32_t DRXCARDtoDRXHCardManagerState(int32_t v) { return v == 1 || v == 2 ? v : -1; }
int32_t DrxhToDRXCARDContainerService(int32_t v) { return In(v, 0, 24) ? v : -1; }
uint32_t DrxhatToDrxcomCardState(uint32_t v) { return v; }
uint32_t DrxcomToDrxhatCardState(uint32_t v) { return v; }

int RequestOwnershipForReader(const char* reader) { return reader != nullptr ? 1 : 0; }
int ReleaseOwnershipForReader(const char* reader) { return reader != nullptr ? 1 : 0; }
int IsTServicesEnabled() { return 0; }

}  // namespace tl::drxh
