// The client's status texts: the number with the token kit's name for it.
#include "token_client.h"

#include <gtest/gtest.h>

namespace {

using tl::tokend::client::StatusText;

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
