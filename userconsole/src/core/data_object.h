// The one way every card data object of the console reads its container
// (CAC demographic applets, PIV objects): session check, silent mode,
// selection, the size query and read of each value, and the clean-up that
// ends every load.
//
//   TLDataObjectReader reader(session, silent);
//   if (int rc = reader.SelectByService(kPivServicePrintedInformation); rc != 0) return rc;
//   TLByteArray value;
//   TLDataObjectReader::Outcome outcome;
//   if (int rc = reader.ReadValue(0x01, &value, &outcome); rc != 0) return rc;
//
// The reader's destructor is the clean-up: when the session holds a handle,
// silent mode off and DRXHSelectContainerEx(handle, null, 0, 1), which
// forgets the container and ends an authentication the reads opened.
#pragma once

#include <QString>
#include <cstdint>

#include "byte_array.h"

class TLCardManagement;

// Services by which the PIV objects select their container.
inline constexpr int32_t kPivServiceChuid = 20;
inline constexpr int32_t kPivServiceFingerprints = 21;
inline constexpr int32_t kPivServicePrintedInformation = 22;
inline constexpr int32_t kPivServiceFacialImage = 23;

// "<protected>": shown for a value that needs a PIN that was not given.
QString ProtectedText();

class TLDataObjectReader {
 public:
  // What a value's size query gave.
  enum class Outcome {
    kValue,      // read (a length above 0)
    kEmpty,      // length 0
    kProtected,  // the prompt was cancelled, or no PIN was given (silent)
    kUnknownId,  // the container holds no such tag
  };

  // silent is the task's flag: read on entry, set when the user cancels a
  // PIN prompt. The session check and silent mode run here; status() holds
  // DRXH_ERROR when the session is not connected.
  TLDataObjectReader(TLCardManagement& session, bool& silent);
  ~TLDataObjectReader();
  TLDataObjectReader(const TLDataObjectReader&) = delete;
  TLDataObjectReader& operator=(const TLDataObjectReader&) = delete;

  // 0, or DRXH_ERROR when the session is not connected.
  int status() const { return status_; }
  // The selection's code (status() first when it is not 0).
  int SelectByAid(const TLByteArray& aid);
  int SelectByService(int32_t service);

  // Size query then read. 0 with the outcome (the value is emptied unless
  // read); DRXH_NO_MEMORY when the block cannot be had (a length of 4 GiB
  // - 1 included, which leaves no room for the terminating zero); the code
  // of a failed query or read otherwise.
  int ReadValue(uint8_t tag, TLByteArray* value, Outcome* outcome);
  // What the last ReadValue's size query answered: a failed ReadValue whose
  // query answered 0 failed in the read or the allocation.
  int lastSizeQuery() const { return lastSizeQuery_; }
  // Whether the selected container holds the tag's data object: *present is
  // true only when the layer says so. The code of the call (a cancelled
  // prompt turns the silent flag on, as for a read).
  int CheckPresence(uint8_t tag, bool* present);
  // The container's tags in its order: 0 (a count of 0 gives an empty list),
  // DRXH_NO_MEMORY, or the code of the failed call.
  int ReadTagList(TLByteArray* tags);

  // A value as text: its bytes up to the first zero byte, one character per
  // byte (Latin-1).
  static QString Text(const TLByteArray& value);

 private:
  TLCardManagement& session_;
  bool& silent_;
  int status_ = 0;
  int lastSizeQuery_ = 0;
};
