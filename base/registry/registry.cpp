// The exported tlReg* API over the per-process cache of registry files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "ini_reader.h"
#include "reg_store.h"
#include "reg_text.h"
#include "reg_value.h"
#include "registry_internal.h"
#include "tl/paths.h"
#include "tlregistry.h"

namespace tl::registry {
namespace {

// Which file holds a key: case-insensitive substring tests of its full path,
// in this order.
constexpr std::string_view kCardKeys = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Cards";
constexpr std::string_view kAdminKeys = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Marrowby\\Tolvane\\Admin";
constexpr const char* kCardFile = "tlregcard.reg";  // in the user's own folder
constexpr const char* kAdminFile = "reg/tlregadmin.reg";
constexpr const char* kDefaultFile = "reg/tlregdef.reg";

// The root section has to be there from the start, because tlRegCreateKeyEx adds a key only when
// its parent's section is already in the file.
constexpr std::string_view kNewCardFile = "[HKEY_LOCAL_MACHINE]\n";
constexpr size_t kMaxOverridePath = 255;
// Larger than any section name can be (128 characters), so DeleteTree never has to retry EnumKeyEx
// with a bigger buffer.
constexpr size_t kEnumNameRoom = 260;

constexpr int32_t kSuccess = ERROR_SUCCESS;
constexpr int32_t kFailure = TLREG_FAILURE;

// One mutex across each call: the cache and the cached copies are shared by
// the threads of the process.
std::recursive_mutex g_mutex;
// Empty means the card file in the user's own folder is used. Guarded by g_mutex like the other
// state here.
std::string g_card_override;
// Handles allocated here; only these are ever freed.
std::unordered_set<const char*> g_handles;

// The card flag travels with the path because it decides the file policy and whether a missing
// file is created.
struct FileChoice {
  std::string path;
  bool card;
};

// Since these are substring tests, a key such as ...\Tolvane\CardsOld also goes to the card file.
// A parent and its child can live in different files: ...\Tolvane is in the default file,
// ...\Tolvane\Cards in the card file, so listing the parent does not show the child's section.
FileChoice ChooseFile(std::string_view full_path) {
  if (ContainsNoCase(full_path, kCardKeys))
    return {g_card_override.empty() ? paths::UserPath(kCardFile) : g_card_override, true};
  if (ContainsNoCase(full_path, kAdminKeys)) return {paths::InstallPath(kAdminFile), false};
  return {paths::InstallPath(kDefaultFile), false};
}

// A key handle is simply a C string holding the key's full path, so a subkey is opened by joining
// text with a backslash. The key must not be null; callers check that first.
std::string FullPath(HKEY key, const char* subkey) {
  std::string full(key);
  if (subkey != nullptr) {
    full += '\\';
    full += subkey;
  }
  return full;
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Creates a missing card file holding the root section, mode 0600, or
// replaces an empty one of the caller's. Any other file is left as it is.
void EnsureCardFile(const std::string& path) {
  // The lock is taken before the file is looked at, so that two processes cannot both find it
  // missing and one overwrite what the other has just stored.
  FileLock lock(path, kCardFilePolicy.mode);
  if (!lock.held()) return;
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from hanging when the path is a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0) {
    struct stat st {};
    bool empty_file = ::fstat(fd, &st) == 0 && st.st_size == 0 &&
                      FileAcceptable(st, kCardFilePolicy, Links::kRefuse);
    ::close(fd);
    // A file with content, or an empty one that the card policy does not accept, must not be
    // replaced.
    if (!empty_file) return;
  } else if (errno != ENOENT) {
    return;
  }
  (void)ReplaceFile(path, kNewCardFile, kCardFilePolicy.mode);
}

// The card file in the user's own folder is touched only when that folder
// is the user's alone; an override names its file, which is checked as any
// card file.
bool CardFolderUsable() {
  // With an override set, the user's folder is not prepared at all, because the card file is not
  // looked for there.
  return !g_card_override.empty() || paths::PrepareUserDir().ok();
}

// While the folder is refused, the card file's keys live in this process
// alone, starting as a new card file would.
Status OpenCardFileInMemory(const std::string& path, int& index) {
  // Parsed once per process and then reused as the starting content for the in-memory file.
  static const Profile initial = [] {
    Profile profile;
    (void)ParseRegText(kNewCardFile, profile);
    return profile;
  }();
  return OpenMemoryOnlyFile(path, kCardFilePolicy, initial, index);
}

// Tells two kinds of miss apart: file -1 means nothing could be loaded, while a valid file with
// section -1 means the file is there but lacks the key. tlRegCreateKeyEx relies on the second case
// to know where to add the section.
struct Lookup {
  int file = -1;     // table index, -1 when the file is not loaded
  int section = -1;  // -1 when the key does not exist
  bool card = false;
};

// The first step of every call that takes a key: loads the key's file
// (creating a missing card file, or keeping the card file in memory while
// the user's folder is refused) and finds the key's section.
Lookup FindKey(const std::string& full_path) {
  Lookup found;
  FileChoice choice = ChooseFile(full_path);
  found.card = choice.card;
  int index = -1;
  if (choice.card && !CardFolderUsable()) {
    if (OpenCardFileInMemory(choice.path, index) != Status::kOk) return found;
  } else {
    FilePolicy policy = choice.card ? kCardFilePolicy : kOtherFilePolicy;
    if (OpenCachedFile(choice.path, policy, index) != Status::kOk) return found;
  }
  // An open that succeeds but leaves the index at -1 means the file does not exist. A card file is
  // then created and opened once more; for the other files the lookup ends without a file.
  if (index < 0 && choice.card) {
    EnsureCardFile(choice.path);
    if (OpenCachedFile(choice.path, kCardFilePolicy, index) != Status::kOk) return found;
  }
  if (index < 0) return found;
  found.file = index;
  // No section can have a longer name, so the search is skipped, yet the file index is still
  // returned.
  if (full_path.size() <= kMaxSectionName)
    found.section = CachedFileAt(index)->profile().FindSection(full_path);
  return found;
}

Status WriteBack(const Lookup& found) {
  return CachedFileAt(found.file)->WriteBack();
}

// Frees the pointer only if it was allocated by OpenKey. Root keys and other strings supplied by
// the caller are not in the set and are left alone.
void ReleaseHandle(HKEY key) {
  if (g_handles.erase(key) != 0) std::free(const_cast<char*>(key));
}

// Callers can tell a buffer that is too small from other errors; the remaining engine codes all
// become the one general failure.
int32_t ToResult(Status status) {
  switch (status) {
    case Status::kOk:
      return kSuccess;
    case Status::kTooLong:
      return ERROR_MORE_DATA;
    default:
      return kFailure;
  }
}

// The key must exist at the time of opening, but the handle keeps only its path. Each later call
// looks the path up again, so a handle whose key has since been deleted fails there instead of
// pointing at a stale section.
int32_t OpenKey(HKEY parent, const char* subkey, uint32_t reserved, PHKEY out) {
  if (parent == nullptr || out == nullptr || reserved != 0) return kFailure;
  std::string full = FullPath(parent, subkey);
  if (FindKey(full).section < 0) return kFailure;
  // Without a subkey the caller gets the parent pointer itself, not a copy. There is no count of
  // uses, so closing either one closes both.
  if (subkey == nullptr) {
    *out = parent;
    return kSuccess;
  }
  char* handle = ::strdup(full.c_str());
  if (handle == nullptr) return kFailure;
  g_handles.insert(handle);
  *out = handle;
  return kSuccess;
}

// A failed write returns before the handle is released, so the caller still holds it and can close
// it again. When the file cannot be loaded there is nothing to write, and the close succeeds.
int32_t CloseKey(HKEY key) {
  if (key == nullptr) return kFailure;
  Lookup found = FindKey(key);
  if (found.file >= 0) {
    // Pending changes to any key of the file are written first, even when
    // this key is gone.
    if (WriteBack(found) != Status::kOk) return kFailure;
    // The key is not in the cached copy, so the copy is dropped after the write and the next
    // lookup reads the file afresh.
    if (found.section < 0) DropCachedFile(found.file);
  }
  ReleaseHandle(key);
  return kSuccess;
}

int32_t DeleteKey(HKEY key, const char* subkey) {
  if (key == nullptr || subkey == nullptr) return kFailure;
  std::string full = FullPath(key, subkey);
  Lookup found = FindKey(full);
  if (found.section < 0) return kFailure;
  CachedFile* file = CachedFileAt(found.file);
  // A key that still has direct subkeys is refused here, which DeleteTree relies on to find out
  // that it has to go deeper.
  if (file->DeleteSection(file->profile().sections[found.section].name) != Status::kOk)
    return kFailure;
  // The deletion is written back at once instead of waiting for the key to be closed.
  return WriteBack(found) == Status::kOk ? kSuccess : kFailure;
}

int32_t EnumKeyEx(HKEY key, uint32_t index, char* name, uint32_t* name_size) {
  if (key == nullptr || name == nullptr || name_size == nullptr || *name_size == 0)
    return kFailure;
  Lookup found = FindKey(key);
  if (found.section < 0) return kFailure;
  const Profile& profile = CachedFileAt(found.file)->profile();
  std::vector<int> subkeys = profile.DirectSubkeys(key);
  // The index counts direct subkeys in the order of their sections in the file. Deleting one moves
  // the later ones down, so a caller that deletes while listing has to ask for index 0 again.
  if (index >= subkeys.size()) return ERROR_NO_MORE_ITEMS;
  const std::string& full = profile.sections[subkeys[index]].name;
  // The room is measured against the full path, although only the last component is copied. For
  // R\A the caller must offer 4 bytes, gets "A" and a size of 1.
  if (*name_size < full.size() + 1) {
    *name_size = static_cast<uint32_t>(full.size() + 1);
    return ERROR_MORE_DATA;
  }
  // Skips past the last backslash. A direct subkey has one, since its name is the parent's path, a
  // backslash and one component.
  std::string_view last = std::string_view(full).substr(full.rfind('\\') + 1);
  std::memcpy(name, last.data(), last.size());
  name[last.size()] = '\0';
  *name_size = static_cast<uint32_t>(last.size());
  return kSuccess;
}

// Deletes parent\subkey and everything below it, depth first.
int32_t DeleteTree(HKEY parent, const std::string& subkey) {
  // A key without subkeys is done in this one step. On failure the key is opened below, which also
  // ends the recursion if it does not exist.
  if (DeleteKey(parent, subkey.c_str()) == kSuccess) return kSuccess;
  HKEY handle = nullptr;
  if (OpenKey(parent, subkey.c_str(), 0, &handle) != kSuccess) return kFailure;
  int32_t result = kSuccess;
  char name[kEnumNameRoom + 1];
  for (;;) {
    uint32_t room = sizeof(name);
    // Index 0 is asked for each time, because the child deleted in the previous round is no longer
    // listed. The loop ends when no child is left or the listing fails; in the second case the
    // final DeleteKey reports the result.
    if (EnumKeyEx(handle, 0, name, &room) != kSuccess) break;
    // Names stay relative to the same parent at every depth: with subkey A and child B the next
    // call gets A\B.
    if (DeleteTree(parent, subkey + "\\" + name) != kSuccess) {
      result = kFailure;
      break;
    }
  }
  // The handle is released on both outcomes, and directly instead of through CloseKey, since each
  // DeleteKey has already written its change.
  ReleaseHandle(handle);
  if (result != kSuccess) return result;
  return DeleteKey(parent, subkey.c_str());
}

}  // namespace

// Forgets cached files and the override, so the next lookup starts from the files on disk. Open
// handles stay registered and can still be closed.
void ResetForTesting() {
  std::lock_guard lock(g_mutex);
  DropAllCachedFiles();
  g_card_override.clear();
}

}  // namespace tl::registry

using namespace tl::registry;

extern "C" {

// The tlReg* functions take the lock and leave the work to the unlocked helpers above, which can
// then call one another. The access argument is unnamed and has no effect.
int32_t tlRegOpenKeyEx(HKEY parent, const char* subkey, uint32_t reserved, uint32_t,
                       PHKEY out) {
  std::lock_guard lock(g_mutex);
  return OpenKey(parent, subkey, reserved, out);
}

int32_t tlRegOpenKeyExA(HKEY parent, const char* subkey, uint32_t reserved, uint32_t access,
                        PHKEY out) {
  return tlRegOpenKeyEx(parent, subkey, reserved, access, out);
}

int32_t tlRegCreateKeyEx(HKEY parent, const char* subkey, uint32_t reserved, char*, uint32_t,
                         uint32_t, void*, PHKEY out, uint32_t* disposition) {
  std::lock_guard lock(g_mutex);
  if (parent == nullptr || subkey == nullptr || out == nullptr || reserved != 0) return kFailure;
  std::string full = FullPath(parent, subkey);
  Lookup found = FindKey(full);
  uint32_t result_disposition = REG_OPENED_EXISTING_KEY;
  // One section is added for the whole joined path. A subkey of A\B under an existing parent
  // creates that section without creating or requiring one for A.
  if (found.section < 0) {
    result_disposition = REG_CREATED_NEW_KEY;
    // A key's path is written as a header line, so a line break in it would split the header and
    // spoil the file.
    if (found.file < 0 || HasLineBreak(full)) return kFailure;
    // The parent's own section must be in the file chosen for the new key.
    CachedFile* file = CachedFileAt(found.file);
    if (file->profile().FindSection(parent) < 0) return kFailure;
    if (file->AddSection(full) != Status::kOk) return kFailure;
  }
  if (disposition != nullptr) *disposition = result_disposition;
  // Goes through the normal open, so a key just added is looked up in the cached copy like any
  // other before a handle is made.
  return OpenKey(parent, subkey, 0, out);
}

int32_t tlRegCloseKey(HKEY key) {
  std::lock_guard lock(g_mutex);
  return CloseKey(key);
}

int32_t tlRegQueryValueEx(HKEY key, const char* name, uint32_t*, uint32_t* type, void* data,
                          uint32_t* size) {
  std::lock_guard lock(g_mutex);
  if (key == nullptr || name == nullptr || (data != nullptr && size == nullptr)) return kFailure;
  Lookup found = FindKey(key);
  if (found.section < 0) return kFailure;
  const Profile& profile = CachedFileAt(found.file)->profile();
  int value = profile.FindValue(found.section, name);
  if (value < 0) return kFailure;
  const ValueSlot& slot = profile.sections[found.section].values[value];
  // The type is handed over before decoding, so the caller has it even when the buffer proves too
  // small or the value is of type 0, which then fails for having no data.
  if (type != nullptr) *type = static_cast<uint32_t>(SlotType(slot));
  if (!slot.text) return kFailure;
  return ToResult(DecodeValue(slot, data, size));
}

int32_t tlRegQueryValueExA(HKEY key, const char* name, uint32_t* reserved, uint32_t* type,
                           void* data, uint32_t* size) {
  return tlRegQueryValueEx(key, name, reserved, type, data, size);
}

int32_t tlRegSetValueEx(HKEY key, const char* name, uint32_t, uint32_t type, const void* data,
                        uint32_t size) {
  std::lock_guard lock(g_mutex);
  if (key == nullptr || name == nullptr) return kFailure;
  // Looks at no more than 65 characters, enough to tell an accepted name of 64 from one that is
  // too long.
  std::string_view value_name(name, strnlen(name, kMaxValueName + 1));
  if (value_name.empty() || value_name.size() > kMaxValueName) return kFailure;
  // A name with "=" or a line break, or a text with a line break, would not
  // read back (and would break the whole file for every reader).
  if (value_name.find_first_of("=\r\n") != std::string_view::npos) return kFailure;
  Lookup found = FindKey(key);
  if (found.section < 0) return kFailure;
  ValueSlot slot{std::string(value_name), {}};
  if (EncodeValue(type, data, size, slot.text) != Status::kOk) return kFailure;
  if (slot.text && HasLineBreak(*slot.text)) return kFailure;
  // The limit applies to the whole line, with name, "=" and quotes. For a string named a these
  // take 6 characters, so 1017 characters of text fit and 1018 are refused; a line of 1024 would
  // end its section when read back.
  if (FormatValueLine(slot).size() >= kValueLineLimit) return kFailure;
  CachedFile* file = CachedFileAt(found.file);
  // No WriteBack is called here; CloseKey writes pending changes.
  return file->SetValue(file->profile().sections[found.section].name, slot.name,
                        std::move(slot.text)) == Status::kOk
             ? kSuccess
             : kFailure;
}

int32_t tlRegEnumValue(HKEY key, uint32_t index, char* name, uint32_t* name_size,
                       uint32_t* reserved, uint32_t* type, void* data, uint32_t* data_size) {
  std::lock_guard lock(g_mutex);
  if (key == nullptr || name == nullptr || name_size == nullptr || reserved != nullptr)
    return kFailure;
  Lookup found = FindKey(key);
  if (found.section < 0) return kFailure;
  const auto& values = CachedFileAt(found.file)->profile().sections[found.section].values;
  // The index runs over slots, used and free alike, so the end of the list is the array size and
  // not the number of values.
  if (index >= values.size()) return ERROR_NO_MORE_ITEMS;
  const ValueSlot& slot = values[index];
  // A size of 0 counts as not asking for data, so it does not return the size needed. To learn
  // that, pass a null data pointer with a size above 0.
  bool data_asked = data_size != nullptr && *data_size > 0;
  // A free slot is reported as a success with an empty name, so that a caller counting upwards
  // does not stop at a gap left by a deleted value. Callers have to skip empty names.
  if (slot.name.empty()) {
    if (data_asked) return kFailure;
    if (*name_size > 0) name[0] = '\0';
    *name_size = 0;
    if (type != nullptr) *type = REG_NONE;
    return kSuccess;
  }
  if (*name_size < slot.name.size() + 1) {
    *name_size = static_cast<uint32_t>(slot.name.size() + 1);
    return ERROR_MORE_DATA;
  }
  // Data is decoded before the name and type are written, so a failure here leaves those two
  // outputs untouched.
  if (data_asked) {
    int32_t decoded = ToResult(DecodeValue(slot, data, data_size));
    if (decoded != kSuccess) return decoded;
  }
  if (type != nullptr) *type = static_cast<uint32_t>(SlotType(slot));
  std::memcpy(name, slot.name.data(), slot.name.size());
  name[slot.name.size()] = '\0';
  *name_size = static_cast<uint32_t>(slot.name.size());
  return kSuccess;
}

int32_t tlRegEnumKeyEx(HKEY key, uint32_t index, char* name, uint32_t* name_size, uint32_t*,
                       char*, uint32_t*, void*) {
  std::lock_guard lock(g_mutex);
  return EnumKeyEx(key, index, name, name_size);
}

int32_t tlRegEnumKey(HKEY key, uint32_t index, char* name, uint32_t name_size) {
  std::lock_guard lock(g_mutex);
  if (name == nullptr || name_size == 0) return kFailure;
  // The size is a by-value parameter, so the caller learns from ERROR_MORE_DATA that the buffer is
  // too small but not how much is needed.
  return EnumKeyEx(key, index, name, &name_size);
}

int32_t tlRegQueryInfoKey(HKEY key, char*, uint32_t*, uint32_t*, uint32_t* sub_keys, uint32_t*,
                          uint32_t*, uint32_t* values, uint32_t* max_value_name,
                          uint32_t* max_value_len, uint32_t*, void*) {
  std::lock_guard lock(g_mutex);
  if (key == nullptr) return kFailure;
  Lookup found = FindKey(key);
  if (found.section < 0) return kFailure;
  const Profile& profile = CachedFileAt(found.file)->profile();
  std::vector<int> subkeys = profile.DirectSubkeys(key);
  uint32_t used = 0;
  size_t longest_name = 0;
  size_t longest_text = 0;
  // Widens the two maximums with one section's used values, and counts them only on request. The
  // lengths are those of the stored text without a terminator: a dword counts as 14 for
  // "dword:0000000a", not as 4.
  auto measure = [&](int section, bool count) {
    for (const ValueSlot& slot : profile.sections[section].values) {
      if (slot.name.empty()) continue;
      if (count) ++used;
      longest_name = std::max(longest_name, slot.name.size());
      longest_text = std::max(longest_text, slot.text ? slot.text->size() : size_t{0});
    }
  };
  measure(found.section, true);
  // The values of direct subkeys also enter the maximums, while the value count covers the key
  // alone.
  for (int subkey : subkeys) measure(subkey, false);
  if (sub_keys != nullptr) *sub_keys = static_cast<uint32_t>(subkeys.size());
  if (values != nullptr) *values = used;
  if (max_value_name != nullptr) *max_value_name = static_cast<uint32_t>(longest_name);
  if (max_value_len != nullptr) *max_value_len = static_cast<uint32_t>(longest_text);
  return kSuccess;
}

int32_t tlRegDeleteKey(HKEY key, const char* subkey) {
  std::lock_guard lock(g_mutex);
  return DeleteKey(key, subkey);
}

int32_t tlRegDeleteValue(HKEY key, const char* name) {
  std::lock_guard lock(g_mutex);
  if (key == nullptr || name == nullptr) return kFailure;
  Lookup found = FindKey(key);
  if (found.section < 0) return kFailure;
  CachedFile* file = CachedFileAt(found.file);
  return file->DeleteValue(file->profile().sections[found.section].name, name) == Status::kOk
             ? kSuccess
             : kFailure;
}

int32_t tlRegSHDeleteKey(HKEY key, const char* subkey) {
  std::lock_guard lock(g_mutex);
  if (key == nullptr || subkey == nullptr) return kFailure;
  // Checked up front so that a missing key gets its own result code; DeleteTree would report it as
  // a general failure.
  if (FindKey(FullPath(key, subkey)).section < 0) return ERROR_FILE_NOT_FOUND;
  return DeleteTree(key, subkey);
}

int32_t tlRegConnectRegistry(const char* machine, HKEY root, PHKEY out) {
  std::lock_guard lock(g_mutex);
  // Only the local registry can be connected to, which a null machine name stands for. The result
  // is then the root pointer itself.
  if (machine != nullptr) return kFailure;
  return OpenKey(root, nullptr, 0, out);
}

int32_t tlRegClearCache(HKEY key) {
  std::lock_guard lock(g_mutex);
  if (key == nullptr) return kFailure;
  // The lookup may load the file only for it to be dropped again. Unlike CloseKey, this calls no
  // WriteBack first.
  Lookup found = FindKey(key);
  // The copy goes even when it lacks the key: another process may have
  // added the key to the file since it was read.
  if (found.file >= 0) DropCachedFile(found.file);
  return found.section < 0 ? kFailure : kSuccess;
}

void tlRegSetRegFileName(const char* path, int flag) {
  std::lock_guard lock(g_mutex);
  if (flag != TLREG_SET_CARD_FILE || path == nullptr) return;
  size_t length = strnlen(path, kMaxOverridePath + 1);
  // An empty or overlong path is ignored and the earlier override stays in force, so this call
  // cannot switch back to the default card file.
  if (length == 0 || length > kMaxOverridePath) return;
  g_card_override.assign(path, length);
}

uint32_t tlGetPrivateProfileString(const char* section, const char* key, const char* default_text,
                                   char* buffer, uint32_t size, const char* file) {
  if (section == nullptr || key == nullptr) return 0;
  std::string text;
  if (file != nullptr && ReadWholeFile(file, text, kOtherFilePolicy, Links::kFollow) == Status::kOk) {
    // The value found is a view into text, so text has to live until the copy is finished.
    std::optional<std::string_view> value = IniFindValue(text, section, key);
    // An empty value is treated like a missing one, and so is a file that cannot be read: the
    // default text is used.
    if (value && !value->empty()) {
      // A value that does not fit with its terminator is not copied at all, but its full length is
      // still returned. A result equal to or above size tells the caller that the buffer was left
      // alone.
      if (buffer != nullptr && value->size() < size) {
        std::memset(buffer, 0, size);
        std::memcpy(buffer, value->data(), value->size());
      }
      return static_cast<uint32_t>(value->size());
    }
  }
  std::string_view fallback = default_text != nullptr ? default_text : "";
  if (buffer != nullptr && size > 0) {
    // Unlike a found value, the default is cut to fit: "default" with a size of 4 gives "def", and
    // 7 is returned.
    size_t n = std::min<size_t>(fallback.size(), size - 1);
    std::memcpy(buffer, fallback.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<uint32_t>(fallback.size());
}

}  // extern "C"
