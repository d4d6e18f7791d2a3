// The token daemon's loop. SecTokendMain watches one reader (the one named
// by "--reader NAME", else the first listed) without connecting to its card;
// for an inserted card it probes the global token and, when it claims the
// card, establishes it and publishes it in <user dir>/tokens/: a regular file
// named by the token name holding "reader=<name>\nsocket=<path>\n" (values
// escaped, tokend/token_file.h), and the socket <file>.sock (mode 0600; peers
// of the daemon's own uid or root only) that serves the requests of
// tokend/protocol.h to any number of clients at once, closing a connection
// idle for 30 s. A request "<file>.lock" beside the file logs the card out
// (authenticate with mode 0x10000) and is deleted. When the card leaves, the
// token hears didDisconnect, the files go, and SecTokendMain returns 0 within
// a second; SIGTERM, SIGINT and SIGHUP do the same with the card still in
// (their handlers, installed while the loop runs, only write to a pipe). A
// second daemon for the same reader returns kExitReaderServed at once (its
// unit does not start it again for that). A daemon that holds
// its reader first deletes the token files of that reader whose daemon is
// gone (killed, crashed: TokenPublicationLive false).
#pragma once

#include <cstdint>
#include <string>

#include "tokend/protocol.h"
#include "tokend/token.h"

namespace Tokend {

// SecTokendMain's status when another daemon serves the reader.
inline constexpr int kExitReaderServed = 3;

// The framework's global token pointer, through which requests reach it.
extern Token* token;

// The requests a token answers, turned into replies (exceptions into the
// status codes: a common code plus its module's base, an SCardError by its
// map, anything else 1).
struct SecTokendCallbacks {
  uint32_t version = 11;
  uint32_t flags = 0;
  protocol::Bytes (*dispatch)(Token& token, const protocol::Request& request) = nullptr;
};
const SecTokendCallbacks* DefaultCallbacks();
protocol::Bytes Dispatch(Token& token, const protocol::Request& request);

// Start-up and termination hooks (empty by default).
struct SecTokendSupport {
  void (*initial)() = nullptr;
  void (*terminate)() = nullptr;
};
const SecTokendSupport* DefaultSupport();

// A token name that may name a file in tokens/: not empty, at most 200
// characters, no space, "/" or NUL, no leading "." and no ".lock" or ".sock"
// end.
bool TokenNameAcceptable(const std::string& name);

int SecTokendMain(int argc, char* argv[], const SecTokendCallbacks* callbacks, const SecTokendSupport* support);

}  // namespace Tokend
