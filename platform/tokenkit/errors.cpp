#include "tokend/errors.h"

#include <cstddef>

namespace Tokend {
namespace {

struct StatusRange {
  uint16_t first, last;
  uint32_t code;
};

// Status words and the CSSM code each stands for.
constexpr StatusRange kStatusMap[] = {
    {0x9000, 0x9000, 0},                                // done
    {0x6300, 0x6300, cssm::kOperationAuthDenied},       // PIN wrong or not verified
    {0x63C0, 0x63CF, cssm::kOperationAuthDenied},       // PIN wrong, tries left
    {0x6983, 0x6983, cssm::kOperationAuthDenied},       // PIN blocked
    {0x6900, 0x6900, cssm::kObjectUseAuthDenied},       // command not allowed
    {0x6982, 0x6982, cssm::kObjectUseAuthDenied},       // security status not satisfied
    {0x6985, 0x6985, cssm::kObjectUseAuthDenied},       // conditions of use not satisfied
    {0x6381, 0x6381, cssm::kMemoryError},               // file filled up
    {0x6581, 0x6581, cssm::kMemoryError},               // memory failure
    {0x6A84, 0x6A84, cssm::kMemoryError},               // not enough memory space
    {0x6A81, 0x6A81, cssm::kFunctionNotImplemented},    // function not supported
    {0x6D00, 0x6D00, cssm::kFunctionNotImplemented},    // instruction not supported
    {0x6A82, 0x6A83, cssm::kRecordNotFound},            // file or record not found
};

struct CodeName {
  uint32_t code;
  const char* name;
};

// The common codes of errors.h by name.
constexpr CodeName kCommonNames[] = {
    {cssm::kInternalError, "InternalError"},
    {cssm::kMemoryError, "MemoryError"},
    {cssm::kInvalidPointer, "InvalidPointer"},
    {cssm::kFunctionNotImplemented, "FunctionNotImplemented"},
    {cssm::kFunctionFailed, "FunctionFailed"},
    {cssm::kOperationAuthDenied, "OperationAuthDenied"},
    {cssm::kObjectUseAuthDenied, "ObjectUseAuthDenied"},
    {cssm::kObjectAclNotSupported, "ObjectAclNotSupported"},
    {cssm::kInvalidAccessCredentials, "InvalidAccessCredentials"},
    {cssm::kInvalidSampleValue, "InvalidSampleValue"},
    {cssm::kSampleValueNotSupported, "SampleValueNotSupported"},
    {cssm::kAclEditModeSubject, "AclEditModeSubject"},
    {cssm::kInvalidAclEditMode, "InvalidAclEditMode"},
    {cssm::kAclChangeFailed, "AclChangeFailed"},
    {cssm::kAclAddFailed, "AclAddFailed"},
};

// The module bases by name.
constexpr CodeName kModuleNames[] = {
    {cssm::kTokenBase, "Token"},
    {cssm::kKeyBase, "Key"},
    {cssm::kDatabaseBase, "Database"},
};

// The full codes of key operations and the database by name.
constexpr CodeName kFullNames[] = {
    {cssm::kInvalidData, "InvalidData"},
    {cssm::kInputLengthError, "InputLengthError"},
    {cssm::kInvalidContext, "InvalidContext"},
    {cssm::kInvalidAlgorithm, "InvalidAlgorithm"},
    {cssm::kInvalidAttrPadding, "InvalidAttrPadding"},
    {cssm::kDeviceError, "DeviceError"},
    {cssm::kInvalidDataLength, "InvalidDataLength"},
    {cssm::kInvalidDigestAlgorithm, "InvalidDigestAlgorithm"},
    {cssm::kRecordNotFound, "RecordNotFound"},
};

template <size_t N>
const char* NameIn(const CodeName (&table)[N], uint32_t code) {
  for (const CodeName& row : table)
    if (row.code == code) return row.name;
  return nullptr;
}

}  // namespace

uint32_t StatusWordToCssm(uint16_t statusWord) {
  for (const StatusRange& r : kStatusMap)
    if (statusWord >= r.first && statusWord <= r.last) return r.code;
  return cssm::kInternalError;
}

OSStatus SCardError::osStatus() const { return static_cast<OSStatus>(StatusWordToCssm(statusWord_)); }

OSStatus StatusOf(const Security::CommonError& error, uint32_t moduleBase) {
  const uint32_t code = static_cast<uint32_t>(error.osStatus());
  if (code >= 1 && code <= 255) return static_cast<OSStatus>(moduleBase + code);
  return static_cast<OSStatus>(code);
}

std::string StatusName(OSStatus status) {
  const uint32_t code = static_cast<uint32_t>(status);
  if (const char* name = NameIn(kFullNames, code)) return name;
  if (const char* name = NameIn(kCommonNames, code)) return name;
  for (const CodeName& module : kModuleNames) {
    if (code <= module.code || code - module.code > 255) continue;
    if (const char* name = NameIn(kCommonNames, code - module.code)) return std::string(module.name) + ":" + name;
  }
  return {};
}

}  // namespace Tokend
