// Card-service codes to PIV statuses: one table per function. Code 0 is
// PIV_OK everywhere; a code no row names takes the table's last line.

#include "pivapi.h"

namespace tl::pivapi {

namespace {

// Turns the result code of a card-service call into the status that a PIV API function returns to
// its caller. A mapper holds a constant table of Row pairs and passes it, with its own fallback
// status, to Lookup, which makes the choice. Nothing is written or kept between calls, so the
// mappers need no order of calls. The tables stay separate because one code can mean different
// things: DRXH_INVALID_ID is a missing application on selection, a missing data object on reading
// or writing, and a bad key or algorithm in pivCrypt.
struct Row {
  int32_t drxh;
  int piv;
};

// N is deduced from the array, so a table can grow without a count to maintain. Rows are tried
// from the top and the first match wins; a second row for the same code would have no effect.
template <size_t N>
int Lookup(const Row (&rows)[N], int otherwise, int32_t code) {
  // Success is decided before the rows are read, so no table needs a row for it and none can
  // override it.
  if (code == DRXH_OK) return PIV_OK;
  for (const Row& row : rows)
    if (row.drxh == code) return row.piv;
  return otherwise;
}

}  // namespace

// The fallback here is PIV_CONNECTION_FAILURE, not the PIV_FAILURE of the other maps:
// DRXH_NO_MEMORY, which has no row, comes out as a failed connection.
int MapDrxhErrorPivConnect(int32_t code) {
  static constexpr Row kRows[] = {
      {DRXH_SHARING_VIOLATION, PIV_CONNECTION_LOCKED},  // held exclusively elsewhere
      {DRXH_UNKNOWN_READER, PIV_CONNECTION_DESCRIPTION_MALFORMED},
  };
  return Lookup(kRows, PIV_CONNECTION_FAILURE, code);
}

int MapDrxhErrorPivDisconnect(int32_t code) {
  static constexpr Row kRows[] = {{DRXH_INVALID_HANDLE, PIV_INVALID_CARD_HANDLE}};
  return Lookup(kRows, PIV_FAILURE, code);
}

int MapDrxhErrorpivSelectCardApplication(int32_t code) {
  static constexpr Row kRows[] = {
      {DRXH_INVALID_ID, PIV_CARD_APPLICATION_NOT_FOUND},
      {DRXH_UNKNOWN_ID, PIV_CARD_APPLICATION_NOT_FOUND},
      {DRXH_INSUFFICIENT_BUFFER, PIV_INSUFFICIENT_BUFFER},
      {DRXH_INVALID_HANDLE, PIV_INVALID_CARD_HANDLE},
  };
  return Lookup(kRows, PIV_FAILURE, code);
}

// A locked card and a wrong PIN give the same status, so the caller cannot tell them apart by it.
int MapDrxhErrorpivLogIntoCardApplication(int32_t code) {
  static constexpr Row kRows[] = {
      {DRXH_CARD_LOCKED, PIV_AUTHENTICATION_FAILURE},
      {DRXH_BAD_AUTH, PIV_AUTHENTICATION_FAILURE},
      {DRXH_INVALID_HANDLE, PIV_INVALID_CARD_HANDLE},
      {DRXH_BAD_PARAM, PIV_AUTHENTICATOR_MALFORMED},
  };
  return Lookup(kRows, PIV_FAILURE, code);
}

int MapDrxhErrorpivLogoutCardApplication(int32_t code) {
  static constexpr Row kRows[] = {{DRXH_INVALID_HANDLE, PIV_INVALID_CARD_HANDLE}};
  return Lookup(kRows, PIV_FAILURE, code);
}

// pivGetData calls this for failures only, because a successful read must still pass its own check
// of the caller's room.
int MapDrxhErrorpivGetData(int32_t code) {
  static constexpr Row kRows[] = {
      {DRXH_INVALID_ID, PIV_DATA_OBJECT_NOT_FOUND},
      {DRXH_INVALID_HANDLE, PIV_INVALID_CARD_HANDLE},
      {DRXH_INSUFFICIENT_BUFFER, PIV_INSUFFICIENT_BUFFER},
      {DRXH_CARD_LOCKED, PIV_SECURITY_CONDITIONS_NOT_SATISFIED},
      {DRXH_NOT_AUTHENTICATED, PIV_SECURITY_CONDITIONS_NOT_SATISFIED},
      {DRXH_UNKNOWN_ID, PIV_DATA_OBJECT_NOT_FOUND},
  };
  return Lookup(kRows, PIV_FAILURE, code);
}

// pivPutData returns this result directly, so the zero code has to come through as PIV_OK.
int MapDrxhErrorpivPutData(int32_t code) {
  static constexpr Row kRows[] = {
      {DRXH_INVALID_ID, PIV_DATA_OBJECT_NOT_FOUND},
      {DRXH_INVALID_HANDLE, PIV_INVALID_CARD_HANDLE},
      {DRXH_NO_MEMORY, PIV_INSUFFICIENT_CARD_RESOURCE},
      {DRXH_CARD_LOCKED, PIV_SECURITY_CONDITIONS_NOT_SATISFIED},
      {DRXH_NOT_AUTHENTICATED, PIV_SECURITY_CONDITIONS_NOT_SATISFIED},
      {DRXH_UNKNOWN_ID, PIV_DATA_OBJECT_NOT_FOUND},
      {DRXH_INVALID_KEY, PIV_DATA_OBJECT_NOT_FOUND},
      {DRXH_NO_MORE_SPACE, PIV_INSUFFICIENT_CARD_RESOURCE},
  };
  return Lookup(kRows, PIV_FAILURE, code);
}

// Three different codes about the key or its identifier end in one status, since the API reports
// key and algorithm as a combination.
int MapDrxhErrorpivCrypt(int32_t code) {
  static constexpr Row kRows[] = {
      {DRXH_BAD_PARAM, PIV_INPUT_BYTES_MALFORMED},
      {DRXH_INVALID_ID, PIV_INVALID_KEY_OR_KEYALG_COMBINATION},
      {DRXH_INVALID_HANDLE, PIV_INVALID_CARD_HANDLE},
      {DRXH_NO_MEMORY, PIV_INSUFFICIENT_CARD_RESOURCE},
      {DRXH_INSUFFICIENT_BUFFER, PIV_INSUFFICIENT_BUFFER},
      {DRXH_CARD_LOCKED, PIV_SECURITY_CONDITIONS_NOT_SATISFIED},
      {DRXH_NOT_AUTHENTICATED, PIV_SECURITY_CONDITIONS_NOT_SATISFIED},
      {DRXH_UNKNOWN_ID, PIV_INVALID_KEY_OR_KEYALG_COMBINATION},
      {DRXH_INVALID_KEY, PIV_INVALID_KEY_OR_KEYALG_COMBINATION},
  };
  return Lookup(kRows, PIV_FAILURE, code);
}

int MapDrxhErrorpivGenerateKeyPair(int32_t code) {
  static constexpr Row kRows[] = {
      {DRXH_INVALID_HANDLE, PIV_INVALID_CARD_HANDLE},
      {DRXH_NO_MEMORY, PIV_INSUFFICIENT_CARD_RESOURCE},
      {DRXH_INSUFFICIENT_BUFFER, PIV_INSUFFICIENT_BUFFER},
      {DRXH_CARD_LOCKED, PIV_SECURITY_CONDITIONS_NOT_SATISFIED},
      {DRXH_NOT_IMPLEMENTED, PIV_UNSUPPORTED_CRYPTOGRAPHIC_MECHANISM},
      {DRXH_NOT_AUTHENTICATED, PIV_SECURITY_CONDITIONS_NOT_SATISFIED},
      {DRXH_INVALID_KEY, PIV_INVALID_KEY_OR_KEYALG_COMBINATION},
      {DRXH_NO_MORE_SPACE, PIV_INSUFFICIENT_CARD_RESOURCE},
  };
  return Lookup(kRows, PIV_FAILURE, code);
}

}  // namespace tl::pivapi
