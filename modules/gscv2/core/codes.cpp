// DRXCARD_* codes: names and the three maps from the layers below.
#include <array>
#include <cstring>

#include "gscv2core.h"
#include "tllog.h"

namespace tl::gsc {
namespace {

struct CodeName {
  int32_t code;
  const char* name;
};

// -20009 has no name; -20040 and -20042 are left out of the lookup on purpose
// (the diagnostic hook reports them as unknown).
constexpr CodeName kCodeNames[] = {
    {DRXCARD_OK, "DRXCARD_OK"},
    {DRXCARD_BADPARAM, "DRXCARD_BADPARAM"},
    {DRXCARD_NOTIMPLEMENTED, "DRXCARD_NOTIMPLEMENTED"},
    {DRXCARD_NOTSUPPORTED, "DRXCARD_NOTSUPPORTED"},
    {DRXCARD_UNKNOWN_ERROR, "DRXCARD_UNKNOWN_ERROR"},
    {DRXCARD_READFAILURE, "DRXCARD_READFAILURE"},
    {DRXCARD_WRITEFAILURE, "DRXCARD_WRITEFAILURE"},
    {DRXCARD_ACCESSDENIED, "DRXCARD_ACCESSDENIED"},
    {DRXCARD_BADAUTHENTICATION, "DRXCARD_BADAUTHENTICATION"},
    {DRXCARD_NOTINITIALIZED, "DRXCARD_NOTINITIALIZED"},
    {DRXCARD_INITFAILED, "DRXCARD_INITFAILED"},
    {DRXCARD_DELETEFAILED, "DRXCARD_DELETEFAILED"},
    {DRXCARD_BADARC, "DRXCARD_BADARC"},
    {DRXCARD_NOMOREID, "DRXCARD_NOMOREID"},
    {DRXCARD_UNKNOWNCREDID, "DRXCARD_UNKNOWNCREDID"},
    {DRXCARD_UNKNOWNATT, "DRXCARD_UNKNOWNATT"},
    {DRXCARD_COMMUNICATIONERROR, "DRXCARD_COMMUNICATIONERROR"},
    {DRXCARD_RESETCARD, "DRXCARD_RESETCARD"},
    {DRXCARD_REMOVEDCARD, "DRXCARD_REMOVEDCARD"},
    {DRXCARD_CARDLOCKED, "DRXCARD_CARDLOCKED"},
    {DRXCARD_UNLOCKFAILED, "DRXCARD_UNLOCKFAILED"},
    {DRXCARD_NOMEMORY, "DRXCARD_NOMEMORY"},
    {DRXCARD_INVALIDCONTEXT, "DRXCARD_INVALIDCONTEXT"},
    {DRXCARD_KEYALEADYUSED, "DRXCARD_KEYALEADYUSED"},
    {DRXCARD_KEYNOTINITIALIZED, "DRXCARD_KEYNOTINITIALIZED"},
    {DRXCARD_NOSN, "DRXCARD_NOSN"},
    {DRXCARD_CORRUPTEDCARD, "DRXCARD_CORRUPTEDCARD"},
    {DRXCARD_UNKNOWNAR, "DRXCARD_UNKNOWNAR"},
    {DRXCARD_COMPRESSIONERROR, "DRXCARD_COMPRESSIONERROR"},
    {DRXCARD_BUFFERTOOSMALL, "DRXCARD_BUFFERTOOSMALL"},
    {DRXCARD_INVALIDKEY, "DRXCARD_INVALIDKEY"},
    {DRXCARD_GENKEYFAILED, "DRXCARD_GENKEYFAILED"},
    {DRXCARD_INVALIDDECRYPTION, "DRXCARD_INVALIDDECRYPTION"},
    {DRXCARD_BADAID, "DRXCARD_BADAID"},
    {DRXCARD_CREATEFAILED, "DRXCARD_CREATEFAILED"},
    {DRXCARD_UPDATEFAILED, "DRXCARD_UPDATEFAILED"},
    {DRXCARD_READFAILED, "DRXCARD_READFAILED"},
    {DRXCARD_NOMORESPACE, "DRXCARD_NOMORESPACE"},
    {DRXCARD_NOCERTIFICATE, "DRXCARD_NOCERTIFICATE"},
    {DRXCARD_CM_LOCKED, "DRXCARD_CM_LOCKED"},
};

struct DrxcomRow {
  uint32_t drxcom;
  int32_t code;
};
// Every other drxcom code is DRXCARD_UNKNOWN_ERROR.
constexpr DrxcomRow kDrxcomMap[] = {
    {0, DRXCARD_OK},
    {1, DRXCARD_BADPARAM},        // invalid parameter or value
    {2, DRXCARD_BUFFERTOOSMALL},  // insufficient buffer
    {3, DRXCARD_INVALIDCONTEXT},  // invalid handle
    {4, DRXCARD_INVALIDCONTEXT},  // out of memory in the context table
    {6, DRXCARD_REMOVEDCARD},     // card removed
    {7, DRXCARD_RESETCARD},       // card reset
};

struct SwRow {
  uint16_t sw;
  int32_t code;
};
// Every other status word is DRXCARD_COMMUNICATIONERROR.
constexpr SwRow kStatusMap[] = {
    {0x9000, DRXCARD_OK},
    {0x6300, DRXCARD_BADAUTHENTICATION},  // wrong PIN or cryptogram (only 63 00)
    {0x6700, DRXCARD_BADPARAM},           // wrong length
    {0x6A86, DRXCARD_BADPARAM},           // wrong P1 P2
    {0x6E00, DRXCARD_BADPARAM},           // class not supported
    {0x6981, DRXCARD_NOTINITIALIZED},     // command incompatible with the object
    {0x6A88, DRXCARD_NOTINITIALIZED},     // referenced data not found
    {0x6982, DRXCARD_ACCESSDENIED},       // security status not satisfied
    {0x6985, DRXCARD_ACCESSDENIED},       // conditions of use not satisfied
    {0x6983, DRXCARD_CARDLOCKED},         // PIN blocked
    {0x6D00, DRXCARD_WRONGCARDEDGE},      // instruction unknown: another card edge
};

}  // namespace

const char* DrxcardCodeName(int32_t code) {
  for (const auto& row : kCodeNames) {
    if (row.code == code) return row.name;
  }
  return "Unknown error code";
}

namespace {

// One trace line (libtllog module "DRXCARD", error level) for a lower
// result that became a failure; answers the code. Off unless the trace log
// is configured; it names codes and status words, never data.
int32_t Traced(const char* from, unsigned value, int32_t code) {
  if (code != DRXCARD_OK)
    tllogLog("DRXCARD", TLLOG_ERROR, "%s %04X became %d %s", from, value, code, DrxcardCodeName(code));
  return code;
}

int32_t DrxcomCode(uint32_t drxcomCode) {
  for (const auto& row : kDrxcomMap) {
    if (row.drxcom == drxcomCode) return row.code;
  }
  return DRXCARD_UNKNOWN_ERROR;
}

int32_t StatusCode(uint16_t statusWord) {
  for (const auto& row : kStatusMap) {
    if (row.sw == statusWord) return row.code;
  }
  return DRXCARD_COMMUNICATIONERROR;
}

}  // namespace

int32_t DRXCOMGetReturnCode(uint32_t drxcomCode) {
  return Traced("PC/SC result (drxcom)", drxcomCode, DrxcomCode(drxcomCode));
}

int32_t STATUSGetReturnCode(uint16_t statusWord) {
  return Traced("card status word", statusWord, StatusCode(statusWord));
}

int32_t TLVGetReturnCode(int tlvResult) {
  if (tlvResult == 0) return DRXCARD_OK;
  if (tlvResult == 1) return DRXCARD_UNKNOWNCREDID;  // tag absent
  return DRXCARD_UNKNOWN_ERROR;
}

int32_t TraceError(const char* operation, int32_t code) {
  (void)operation;
  (void)DrxcardCodeName(code);
  return code;
}

int32_t AnswerBytes(const uint8_t* source, uint32_t sourceLength, uint8_t* out, uint32_t* length) {
  if (out != nullptr) {
    if (*length < sourceLength) {
      *length = sourceLength;
      return DRXCARD_BUFFERTOOSMALL;
    }
    std::memcpy(out, source, sourceLength);
  }
  *length = sourceLength;
  return 0;
}

}  // namespace tl::gsc
