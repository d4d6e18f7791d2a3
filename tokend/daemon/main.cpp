// tltokend: the token daemon of one reader's card. --help and a wrong
// command line are answered here, before the token or the kit's loop starts
// anything.
#include <cstdio>
#include <cstring>
#include <string>

#include "mrtoken.h"

namespace {

constexpr char kUsage[] =
    "usage: tltokend [--reader NAME]\n"
    "The token daemon of one reader: while a card it claims is in the reader,\n"
    "the card's certificates and private keys are a token of the user, published\n"
    "in the tokens/ folder of the user's own folder (a file named by the token and\n"
    "its socket), for signing and decryption on the card.\n"
    "  --reader NAME  the reader to watch (default: the first one pcsc-lite lists)\n"
    "Run in the user's desktop session, e.g. by its systemd user unit\n"
    "(lib/systemd/user/tltokend.service); tltokendclient talks to the token.\n";

// What is wrong with the command line (--help aside): an argument other
// than "--reader NAME"; empty when nothing is.
std::string CommandLineFault(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reader") != 0) return std::string("unknown option: ") + argv[i];
    if (++i == argc) return "--reader needs the reader's name";
  }
  return {};
}

}  // namespace

int main(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  if (const std::string fault = CommandLineFault(argc, argv); !fault.empty()) {
    std::fprintf(stderr, "tltokend: %s\n%s", fault.c_str(), kUsage);
    return 2;
  }
  tl::tokend::MRToken token;
  Tokend::token = &token;
  return Tokend::SecTokendMain(argc, argv, Tokend::DefaultCallbacks(), Tokend::DefaultSupport());
}
