// Errors of the token kit: CSSM codes and the exceptions the token's
// operations throw, turned into a status by the request loop.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace Security {

using OSStatus = int32_t;

// CSSM common error codes (added to a module's base) and module bases.
namespace cssm {
inline constexpr uint32_t kInternalError = 1;
inline constexpr uint32_t kMemoryError = 2;
inline constexpr uint32_t kInvalidPointer = 5;
inline constexpr uint32_t kFunctionNotImplemented = 7;
inline constexpr uint32_t kFunctionFailed = 10;
inline constexpr uint32_t kOperationAuthDenied = 32;
inline constexpr uint32_t kObjectUseAuthDenied = 33;
inline constexpr uint32_t kObjectAclNotSupported = 34;
inline constexpr uint32_t kInvalidAccessCredentials = 35;
inline constexpr uint32_t kInvalidSampleValue = 40;
inline constexpr uint32_t kSampleValueNotSupported = 41;
inline constexpr uint32_t kAclEditModeSubject = 43;  // a new entry that is not a password
inline constexpr uint32_t kInvalidAclEditMode = 48;
inline constexpr uint32_t kAclChangeFailed = 52;
inline constexpr uint32_t kAclAddFailed = 54;

// Bases of the modules an operation belongs to.
inline constexpr uint32_t kTokenBase = 0x80010000;     // the token's life cycle
inline constexpr uint32_t kKeyBase = 0x80010800;       // key operations
inline constexpr uint32_t kDatabaseBase = 0x80011000;  // records and authentication

// Full codes of the key operations and the database.
inline constexpr uint32_t kInvalidData = 0x80010846;
inline constexpr uint32_t kInputLengthError = 0x80010901;
inline constexpr uint32_t kInvalidContext = 0x80010930;
inline constexpr uint32_t kInvalidAlgorithm = 0x80010931;
inline constexpr uint32_t kInvalidAttrPadding = 0x8001093C;
inline constexpr uint32_t kDeviceError = 0x8001094A;
inline constexpr uint32_t kInvalidDataLength = 0x8001094D;
inline constexpr uint32_t kInvalidDigestAlgorithm = 0x80010955;
inline constexpr uint32_t kRecordNotFound = 0x8001111B;
}  // namespace cssm

// Base of every error a token operation throws.
class CommonError : public std::exception {
 public:
  // The platform status for the error; a common code (1 to 255) is still to
  // be added to the module base of the operation (Dispatch does it).
  virtual OSStatus osStatus() const = 0;
};

// A CSSM error: a common code or a full code.
class CssmError : public CommonError {
 public:
  explicit CssmError(uint32_t code) : code_(code) {}
  OSStatus osStatus() const override { return static_cast<OSStatus>(code_); }
  const char* what() const noexcept override { return "CSSM error"; }
  uint32_t code() const { return code_; }

 private:
  uint32_t code_;
};

}  // namespace Security

namespace Tokend {

using Security::OSStatus;

// A card's ISO 7816-4 status word; the map of the kit gives its CSSM code.
class SCardError : public Security::CommonError {
 public:
  explicit SCardError(uint16_t statusWord) : statusWord_(statusWord) {}
  OSStatus osStatus() const override;
  const char* what() const noexcept override { return "smart card error"; }
  uint16_t statusWord() const { return statusWord_; }

 private:
  uint16_t statusWord_;
};

// The common code for a status word (the table of SCardError::osStatus).
uint32_t StatusWordToCssm(uint16_t statusWord);

// The status of an error thrown by an operation of the module whose base is
// given: a common code (1 to 255) gets the base added.
OSStatus StatusOf(const Security::CommonError& error, uint32_t moduleBase);

// The name of a status as the constants above spell it: a full code by its
// name ("DeviceError"), a common code on a module base as "<module>:<code>"
// ("Database:OperationAuthDenied"), a bare common code by its name; empty
// for 0 and for a code without a name here.
std::string StatusName(OSStatus status);

}  // namespace Tokend

namespace cssm = Security::cssm;
