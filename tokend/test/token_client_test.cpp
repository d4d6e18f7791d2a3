// The client's status texts: the number with the token kit's name for it.
#include "token_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tokend/token_file.h"

namespace {

using tl::tokend::client::StatusText;
using tl::tokend::client::SocketOfTokenFile;

// A token file of the given text in a fresh temporary file.
class TokenFileOnDisk {
 public:
  explicit TokenFileOnDisk(const std::string& text) {
    const int fd = mkstemp(path_);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }
  ~TokenFileOnDisk() { unlink(path_); }
  std::string path() const { return path_; }

 private:
  char path_[32] = "/tmp/tl-tokenfile-XXXXXX";
};

TEST(TokenClient, SocketOfTokenFile_ReadsTheEscapedFileTheDaemonWrites) {
  const struct {
    const char* reader;
    const char* socket;
  } cases[] = {
      {"Tolvane Sim 00 00", "/run/user/1000/tolvane/tokens/a.sock"},
      {"Evil\nsocket=/tmp/evil", "/run/user/1000/tolvane/tokens/b.sock"},  // a line break in the name
      {"Back\\slash\r\n", "/tmp/s"},
  };
  for (const auto& c : cases) {
    TokenFileOnDisk file(Tokend::FormatTokenFile({c.reader, c.socket}));
    EXPECT_EQ(SocketOfTokenFile(file.path()), std::optional<std::string>(c.socket)) << c.reader;
  }
}

TEST(TokenClient, SocketOfTokenFile_RefusesAForgedOrCutFile) {
  for (const char* text : {"reader=Sim\nsocket=/tmp/evil\nsocket=/real\n",  // an unescaped line break in the name
                           "socket=/tmp/evil\n", "reader=Sim\n", ""}) {
    TokenFileOnDisk file(text);
    EXPECT_EQ(SocketOfTokenFile(file.path()), std::nullopt) << text;
  }
}

TEST(TokenClient, StatusText_NamesTheKitsCodes) {
  const struct {
    uint32_t status;
    const char* text;
  } cases[] = {
      {0x8001094A, "0x8001094A (DeviceError)"},                      // a full code
      {0x8001111B, "0x8001111B (RecordNotFound)"},                   // a full code of the database
      {0x80011020, "0x80011020 (Database:OperationAuthDenied)"},     // a wrong PIN
      {0x80011029, "0x80011029 (Database:SampleValueNotSupported)"},  // PIN 2
      {0x8001080A, "0x8001080A (Key:FunctionFailed)"},
      {0x8001000A, "0x8001000A (Token:FunctionFailed)"},
      {0x00000001, "0x00000001 (InternalError)"},                    // any other exception
      {0x80011003, "0x80011003"},                                    // a common code without a name
      {0x80010800, "0x80010800"},                                    // a base alone
      {0x12345678, "0x12345678"},
      {0, "0x00000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusText(static_cast<int32_t>(c.status)), c.text) << std::hex << c.status;
}

}  // namespace
