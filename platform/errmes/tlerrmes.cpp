// The message stand-in: answers from the scripted setting, in call order.
#include "tlerrmes.h"

#include <mutex>
#include <string>

#include "tlregistry.h"

namespace {

constexpr const char* kKey = "SOFTWARE\\Marrowby\\Tolvane\\ErrMes";
constexpr const char* kValue = "Answers";
constexpr uint32_t kMaxText = 1024;

std::mutex g_mutex;
size_t g_calls = 0;  // calls answered by this process

// The answer at a position of the setting; 0 past its end or without it.
int32_t AnswerAt(size_t position) {
  HKEY key = nullptr;
  if (tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  char text[kMaxText + 1] = {};
  uint32_t type = 0, size = kMaxText;
  const bool read = tlRegQueryValueEx(key, kValue, nullptr, &type, text, &size) == ERROR_SUCCESS && type == REG_SZ;
  (void)tlRegCloseKey(key);
  if (!read) return 0;
  size_t index = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == ',') {
      ++index;
      continue;
    }
    if (index == position && (*p == '0' || *p == '1')) return *p - '0';
  }
  return 0;
}

}  // namespace

extern "C" int32_t TLErrMesDisplayEx(int32_t code, int32_t parent, int32_t buttons, int32_t icon, int32_t flags) {
  (void)code;
  (void)parent;
  (void)buttons;
  (void)icon;
  (void)flags;
  std::lock_guard lock(g_mutex);
  return AnswerAt(g_calls++);
}
