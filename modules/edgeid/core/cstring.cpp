// CString: a text of at most 260 characters in a fixed buffer, with the
// module's string table of registry key and value names.
#include <cstdio>
#include <cstring>

#include "edgeid.h"

namespace tl::edge {
namespace {

struct TableRow {
  uint32_t id;
  const char* text;
};
// Registry key and value names, all below HKEY_LOCAL_MACHINE.
constexpr TableRow kTable[] = {
    {kIdCardKey, "Software\\Marrowby\\Tolvane\\Cards\\%s"},
    {kIdAcaList, "Software\\Marrowby\\Tolvane\\Card Discovery\\Card Edge\\ACA"},
    {kIdValueName, "Value %d"},
    {kIdCccList, "Software\\Marrowby\\Tolvane\\Card Discovery\\Card Edge\\CCC"},
    {kIdCardManagerList, "Software\\Marrowby\\Tolvane\\Card Discovery\\Card Edge\\Card Manager"},
    {kIdPivList, "Software\\Marrowby\\Tolvane\\Card Discovery\\Card Edge\\AIDPIV"},
    {kIdCm, "CM"},
    {kIdAca, "ACA"},
    {kIdCcc, "CCC"},
    {kIdAidPiv, "AIDPIV"},
    {kIdCccBufferTag, "CCCBufferTag"},
    {kIdCccBufferValue, "CCCBufferValue"},
    {kIdCardEdgeKey, "Software\\Marrowby\\Tolvane\\Card Discovery\\Card Edge"},
    {kIdDefaultCardEdge, "DefaultCardEdge"},
};

// Null for an id outside the table, which LoadString takes as leave the content alone.
const char* TableText(uint32_t id) {
  for (const auto& row : kTable) {
    if (row.id == id) return row.text;
  }
  return nullptr;
}

}  // namespace

CString::CString() { std::memset(buffer_, 0, sizeof buffer_); }

// A text over 260 characters gives an empty string here, whereas SetString cuts it.
CString::CString(const char* text) : CString() {
  if (text != nullptr && std::strlen(text) <= static_cast<size_t>(kMaxLength)) std::strcpy(buffer_, text);
}

CString& CString::operator=(const CString& other) {
  if (this != &other) SetString(other.buffer_);
  return *this;
}

void CString::SetString(const char* text) {
  if (text == nullptr) {
    buffer_[0] = '\0';
    return;
  }
  // The scan stops at 260 characters, so the terminator lands at index 260 at most, the last byte
  // of the buffer.
  const size_t n = strnlen(text, kMaxLength);
  // The text may lie inside this very buffer, as a pointer from Text() does, so the ranges can
  // overlap.
  std::memmove(buffer_, text, n);
  buffer_[n] = '\0';
}

// The size is ignored: the buffer is fixed at 261 bytes, and a caller writing through the pointer
// must stay within them.
char* CString::GetBuffer(int) { return buffer_; }

// Counted afresh on each call, so text written through GetBuffer is seen without any release step.
int CString::GetLength() const { return static_cast<int>(strnlen(buffer_, kMaxLength)); }

void CString::LoadString(uint32_t id) {
  if (const char* text = TableText(id)) SetString(text);
}

void CString::Format(const char* format, ...) {
  // Formatted aside first, so an argument may point into this string's own buffer.
  char out[kMaxLength + 1];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(out, sizeof out, format, args);
  va_end(args);
  SetString(n < 0 ? "" : out);
}

// The table's texts are not used as printf formats: the one conversion is
// replaced by the argument's text, whatever the id.
void CString::Substitute(uint32_t id, const char* conversion, const char* argument) {
  CString text;
  text.LoadString(id);
  const char* at = std::strstr(text.buffer_, conversion);
  // Without the conversion the text is stored as it is; an unknown id loads nothing and therefore
  // empties this string, unlike LoadString.
  if (at == nullptr) {
    SetString(text.buffer_);
    return;
  }
  // Room for a full table text and a full argument together; the cut to 260 characters comes only
  // in SetString.
  char out[2 * kMaxLength + 2];
  const size_t head = static_cast<size_t>(at - text.buffer_);
  // The conversion is taken to be two characters long, hence at + 2. For "Value %d" and 3, head is
  // 6 and the result is "Value 3".
  std::snprintf(out, sizeof out, "%.*s%s%s", static_cast<int>(head), text.buffer_, argument, at + 2);
  SetString(out);
}

void CString::Format(uint32_t id, unsigned long number) {
  // A 64-bit number needs at most 20 digits and the terminator.
  char digits[24];
  std::snprintf(digits, sizeof digits, "%lu", number);
  Substitute(id, "%d", digits);
}

void CString::Format(uint32_t id, const CString& text) {
  CString copy(text);
  Substitute(id, "%s", copy.buffer_);
}

}  // namespace tl::edge
