// The card-service layer as the PIV API's unit tests script it: this file's
// DefaultPorts() puts the fake behind the library's table, so no real layer
// is ever loaded. Reset() before each test.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "drxhat.h"

namespace tl::pivapi::testing {

using Bytes = std::vector<uint8_t>;

struct FakeLayer {
  // Readers (the multi-string the layer answers) and connections.
  std::string readers;
  int32_t readersResult = DRXH_OK;
  int32_t connectResult = DRXH_OK;
  DRXHCnxHandle nextCnx = 40;
  std::string connectedName;
  int32_t connectedShared = -1;
  int32_t silentResult = DRXH_OK;
  int32_t selectResult = DRXH_OK;
  Bytes selectedAid;
  bool selectTemplateGiven = false;
  int32_t disconnectResult = DRXH_OK;
  std::vector<DRXHCnxHandle> disconnected;

  // PIN 1: a login succeeds when its PIN equals pin, else DRXH_BAD_AUTH;
  // loginResult, when set, answers every login.
  std::string pin = "123456";
  int32_t loginResult = DRXH_OK;
  std::vector<std::string> logins;
  int32_t logoutResult = DRXH_OK;
  int logouts = 0;

  // Data objects: the object the layer reads, what it was asked.
  Bytes object;
  int32_t getResult = DRXH_OK;
  int32_t putResult = DRXH_OK;
  Bytes request;
  Bytes written;
  int getCalls = 0;
  int putCalls = 0;

  // GENERAL AUTHENTICATE and key generation: the length of the result, the
  // room and buffer they were given.
  uint32_t resultLength = 0;
  int32_t cryptResult = DRXH_OK;
  int32_t generateResult = DRXH_OK;
  uint32_t roomGiven = 0;
  bool bufferGiven = false;
  int cardOperations = 0;

  void Reset();
};

FakeLayer& Fake();

}  // namespace tl::pivapi::testing
