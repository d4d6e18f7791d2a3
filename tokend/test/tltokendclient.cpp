// tltokendclient: the token daemon's test client; its commands are in
// kUsage. Prints the result and exits 0, or the status and exits 1; a wrong
// command line (an unknown option among them) exits 2.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "token_client.h"
#include "tokend/token_file.h"

namespace {

using namespace tl::tokend::client;

// Runs one token daemon command per process: options are screened, the token file is resolved to a
// socket, a TokenClient connects, and main matches the command word against a chain of ifs.
// Replies go through Report, which turns them into output and the exit code, while certificate and
// key listings are printed by main itself. Binary arguments and results cross the command line as
// hex through FromHex and Hex. PINs come from standard input instead.
constexpr char kUsage[] =
    "usage: tltokendclient TOKEN-FILE COMMAND [ARGS]\n"
    "       tltokendclient --help\n"
    "Talks to the token daemon (tltokend) that published TOKEN-FILE, a file in\n"
    "the tokens/ folder of the user's own folder.\n"
    "Commands:\n"
    "  certs                        the certificates: handle, name, sign and decrypt\n"
    "                               flags, DER as hex\n"
    "  keys                         the private keys, as certs lists them\n"
    "  verify                       verifies PIN 1, read from standard input\n"
    "  change                       changes PIN 1: the old and the new PIN, one per\n"
    "                               line on standard input\n"
    "  status                       the status word of PIN 1\n"
    "  locked                       whether the token is locked\n"
    "  lock                         logs the card out\n"
    "  sign KEY sha1|md5|raw HEX    signs the digest HEX (raw: a whole block) with\n"
    "                               the key of handle KEY\n"
    "  decrypt KEY HEX              decrypts the block HEX with the key of handle KEY\n"
    "Prints the result and exits 0, or \"status=\" with the status's number and\n"
    "name and exits 1 (also when the token is gone or cannot be reached); a wrong\n"
    "command line or an unknown option exits 2.\n";

// Writes two uppercase digits per byte, high half first, so the byte 0xA5 gives "A5"; no bytes
// give an empty string.
std::string Hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Appends to *out without clearing it, and bytes decoded before a bad pair stay there, so callers
// pass an empty buffer and drop it on false. Empty text succeeds with no bytes.
bool FromHex(const std::string& text, Bytes* out) {
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    char pair[3] = {text[i], text[i + 1], 0};
    char* end = nullptr;
    const long v = std::strtol(pair, &end, 16);
    // strtol stops at the first character it cannot use: for "4G" end is pair + 1, so the pair is
    // refused instead of being read as 4.
    if (end != pair + 2) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// A refusal by the daemon is printed on standard output as a result, while a missing answer goes
// to standard error; both return 1. With printResult an empty result still prints a blank line.
int Report(const std::optional<Reply>& reply, bool printResult) {
  if (!reply) {
    std::fprintf(stderr, "no answer from the token daemon\n");
    return 1;
  }
  if (reply->status != 0) {
    std::printf("status=%s\n", StatusText(reply->status).c_str());
    return 1;
  }
  // The bytes are printed in the order received, so a locked token's result 1, 0, 0, 0 appears as
  // 01000000.
  if (printResult) std::printf("%s\n", Hex(reply->result).c_str());
  return 0;
}

// The newline is dropped but a carriage return before it would stay in the PIN. At end of input
// the line is empty.
std::string ReadLine() {
  std::string line;
  std::getline(std::cin, line);
  return line;
}

}  // namespace

int main(int argc, char* argv[]) {
  // A separate first pass lets help win wherever it stands, even after an option the next loop
  // would refuse.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  // Covers every argument, so a KEY or HEX value that begins with a dash is refused here too.
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') {
      std::fprintf(stderr, "tltokendclient: unknown option: %s\n%s", argv[i], kUsage);
      return 2;
    }
  }
  if (argc < 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::optional<std::string> socketPath = SocketOfTokenFile(argv[1]);
  TokenClient client;
  if (!socketPath || !client.Connect(*socketPath)) {
    // Liveness only picks the message; the exit code is 1 either way.
    if (!Tokend::TokenPublicationLive(argv[1]))
      std::fprintf(stderr, "the token %s is gone: no token daemon serves it\n", argv[1]);
    else
      std::fprintf(stderr, "cannot reach the token of %s\n", argv[1]);
    return 1;
  }
  const std::string command = argv[2];
  if (command == "certs" || command == "keys") {
    int32_t status = 0;
    auto records = client.Find(command == "certs" ? 0x80001000 : 16, &status);
    if (!records || status != 0) return Report(Reply{status, {}}, false);
    for (const FoundRecord& r : *records)
      std::printf("%u %s sign=%u decrypt=%u %s\n", r.handle, r.printName.c_str(), r.sign, r.decrypt,
                  Hex(r.data).c_str());
    return 0;
  }
  if (command == "verify") {
    std::string pin = ReadLine();
    auto reply = client.VerifyPin(pin);
    OPENSSL_cleanse(pin.data(), pin.size());
    return Report(reply, false);
  }
  if (command == "change") {
    // The declarators are evaluated left to right, so the first input line is the old PIN and the
    // second the new one.
    std::string oldPin = ReadLine(), newPin = ReadLine();
    auto reply = client.ChangePin(oldPin, newPin);
    OPENSSL_cleanse(oldPin.data(), oldPin.size());
    OPENSSL_cleanse(newPin.data(), newPin.size());
    return Report(reply, false);
  }
  if (command == "status") return Report(client.PinStatus(), true);
  if (command == "locked") return Report(client.IsLocked(), true);
  if (command == "lock") return Report(client.Lock(), false);
  Bytes data;
  // A wrong argument count or bad hex makes the condition false and control falls through to the
  // usage message. The count includes the program name: sign KEY sha1 HEX after the token file
  // makes 6.
  if (command == "sign" && argc == 6 && FromHex(argv[5], &data)) {
    const std::string digest = argv[4];
    const uint32_t algorithm = digest == "sha1" ? kDigestSha1 : digest == "md5" ? kDigestMd5 : kDigestNone;
    return Report(client.Sign(static_cast<uint32_t>(std::atoi(argv[3])), algorithm, data), true);
  }
  if (command == "decrypt" && argc == 5 && FromHex(argv[4], &data))
    return Report(client.Decrypt(static_cast<uint32_t>(std::atoi(argv[3])), data), true);
  std::fprintf(stderr, "unknown command or arguments\n%s", kUsage);
  return 2;
}
