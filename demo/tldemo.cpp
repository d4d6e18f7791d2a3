// Demonstration: stores a setting in the registry under a temporary install
// root, reads it back, and prints DES and SHA-256 known answers.
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tlcryptotools.h"
#include "tlregistry.h"

namespace {

// The buffer has two digits per byte plus one spare character, which the resize drops: 8 bytes
// give 17, then 16. A failed conversion gives "?", which equals neither expected answer, so it
// surfaces as a mismatch.
std::string Hex(const unsigned char* bytes, int count) {
  std::string text(2 * count + 1, '\0');
  int size = static_cast<int>(text.size());
  if (tliToolBinToHex(bytes, count, text.data(), &size) != 0) return "?";
  text.resize(2 * count);
  return text;
}

// Callback for nftw. A non-zero result from remove ends the walk at that entry.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

bool WriteFile(const std::string& path, const char* text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  std::fputs(text, f);
  return std::fclose(f) == 0;
}

// Returns 0 only when the value read back equals the one written; status starts at 1, so a failed
// create, open or query counts as failure.
int RegistryRoundTrip() {
  char pattern[] = "/tmp/tldemoXXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  std::string root = pattern;
  setenv("TOLVANE_ROOT", root.c_str(), 1);
  mkdir((root + "/reg").c_str(), 0755);
  mkdir((root + "/run").c_str(), 0700);
  // The umask filters the mode given to mkdir but not the one given to chmod, so this sets the
  // exact mode: writable by everyone, with the sticky bit.
  chmod((root + "/run").c_str(), 01777);
  // The user's own folder (the card file) inside the temporary root too.
  mkdir((root + "/user").c_str(), 0700);
  setenv("TOLVANE_USER_DIR", (root + "/user").c_str(), 1);
  WriteFile(root + "/reg/tlregdef.reg", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE]\n");
  std::printf("install root: %s\n", root.c_str());

  const char* path = "SOFTWARE\\Quenhold\\Tolvane\\Demo";
  const char* greeting = "Hello from the registry";
  int status = 1;
  HKEY key = nullptr;
  if (tlRegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, 0, nullptr, &key, nullptr) == ERROR_SUCCESS) {
    // The length includes the terminating zero: 23 characters, 24 bytes.
    tlRegSetValueEx(key, "Greeting", 0, REG_SZ, greeting, std::strlen(greeting) + 1);
    tlRegCloseKey(key);
  }
  // Opens the key again by its path, so the read doesn't depend on the handle used for writing.
  if (tlRegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, 0, &key) == ERROR_SUCCESS) {
    char text[128] = {};
    uint32_t size = sizeof(text);
    uint32_t type = 0;
    if (tlRegQueryValueEx(key, "Greeting", nullptr, &type, text, &size) == ERROR_SUCCESS) {
      std::printf("registry: [HKEY_LOCAL_MACHINE\\%s] \"Greeting\" = \"%s\"\n", path, text);
      status = std::strcmp(text, greeting) == 0 ? 0 : 1;
    }
    tlRegCloseKey(key);
  }
  // The buffer is static because its pointer is used after the lambda returns. At most 1023 bytes
  // are shown, and a file that can't be opened prints as empty text.
  std::printf("registry file:\n%s", [&] {
    static char buffer[1024];
    FILE* f = std::fopen((root + "/reg/tlregdef.reg").c_str(), "r");
    size_t n = f ? std::fread(buffer, 1, sizeof(buffer) - 1, f) : 0;
    if (f) std::fclose(f);
    buffer[n] = '\0';
    return buffer;
  }());
  // FTW_DEPTH visits a folder's contents before the folder, which remove needs since it only
  // deletes empty folders. FTW_PHYS keeps the walk from following symbolic links out of the root.
  nftw(root.c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
  return status;
}

int KnownAnswers() {
  // DES: key 0123456789ABCDEF, plaintext "Now is t" -> 3FA40E8A984D4815.
  const unsigned char key[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const unsigned char plain[8] = {'N', 'o', 'w', ' ', 'i', 's', ' ', 't'};
  unsigned char cipher[8];
  int size = sizeof(cipher);
  int status = 0;
  if (tliDESEcb(plain, 8, key, 1, 0, cipher, &size) != 0) return 1;
  std::string des = Hex(cipher, 8);
  std::printf("DES(0123456789ABCDEF, \"Now is t\") = %s (expected 3FA40E8A984D4815)\n", des.c_str());
  // A mismatch sets status to 1 and the next check still runs, whereas a failing library call
  // returns at once.
  status |= des != "3FA40E8A984D4815";

  unsigned char digest[32];
  if (tliToolSHA256(reinterpret_cast<const unsigned char*>("abc"), 3, digest) != 0) return 1;
  std::string sha = Hex(digest, 32);
  std::printf("SHA-256(\"abc\") = %s\n", sha.c_str());
  status |= sha != "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  return status;
}

}  // namespace

int main() {
  std::printf("Tolvane demonstration\n\n");
  int status = RegistryRoundTrip();
  std::printf("\n");
  // The known answers run even when the registry part failed; either failure makes the exit status
  // non-zero.
  status |= KnownAnswers();
  std::printf("\n%s\n", status == 0 ? "all answers as expected" : "UNEXPECTED ANSWER");
  return status;
}
