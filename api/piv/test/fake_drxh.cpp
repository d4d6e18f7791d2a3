/*
 * Stands in for the card-service layer with functions that record their arguments and answer as a
 * test has scripted. The library reaches them through the table that DefaultPorts fills, and they
 * all work on the one FakeLayer that Fake returns. A test sets results and data there, calls the
 * API, then reads the records back. The table is built once, but the state is looked up at each
 * call, so Reset and new scripts take effect at once.
 */
#include "fake_drxh.h"

#include <algorithm>
#include <cstring>

#include "pivapi.h"

namespace tl::pivapi {

namespace testing {

void FakeLayer::Reset() {
  *this = FakeLayer();
  // Must follow the assignment, which replaces the vector and its capacity. The room lasts for 16
  // logins.
  logins.reserve(16);  // no reallocation moves a PIN copy during a test
}

FakeLayer& Fake() {
  static FakeLayer fake;
  return fake;
}

}  // namespace testing

namespace {

using testing::Fake;

int32_t ConnectEx(DRXHCnxHandle* handle, const char* name, uint32_t length, uint32_t, int32_t shared) {
  // Recorded before the result is chosen, so refused attempts can be checked too.
  Fake().connectedName.assign(name, length);
  Fake().connectedShared = shared;
  if (Fake().connectResult != DRXH_OK) return Fake().connectResult;
  *handle = Fake().nextCnx++;
  // Only a success uses up a number: after Reset the first connection is 40 and the next 41,
  // whatever failures lie between.
  return DRXH_OK;
}

int32_t Disconnect(DRXHCnxHandle handle) {
  Fake().disconnected.push_back(handle);
  return Fake().disconnectResult;
}

int32_t SetSilentMode(DRXHCnxHandle, uint32_t) { return Fake().silentResult; }

int32_t SelectCardApplication(DRXHCnxHandle, const uint8_t* aid, uint32_t length, uint8_t* answer,
                              uint32_t* answerLength) {
  Fake().selectedAid.assign(aid, aid + length);
  Fake().selectTemplateGiven = answer != nullptr && answerLength != nullptr;
  return Fake().selectResult;
}

int32_t GetReadersList(char* buffer, uint32_t* length) {
  if (Fake().readersResult != DRXH_OK) return Fake().readersResult;
  const auto size = static_cast<uint32_t>(Fake().readers.size());
  // The room is saved before the needed size overwrites it. With 12 bytes of readers and room for
  // 8, the caller gets DRXH_INSUFFICIENT_BUFFER and a length of 12; a null buffer gets DRXH_OK and
  // the same 12.
  const uint32_t room = *length;
  *length = size;
  if (buffer == nullptr) return DRXH_OK;
  if (room < size) return DRXH_INSUFFICIENT_BUFFER;
  std::memcpy(buffer, Fake().readers.data(), size);
  return DRXH_OK;
}

int32_t Login(DRXHCnxHandle, int32_t keyReference, const uint8_t* pin, uint32_t length) {
  const std::string given(reinterpret_cast<const char*>(pin), length);
  // Logged as key reference, colon and PIN, such as 1:123456, even when the login is then refused.
  Fake().logins.push_back(std::to_string(keyReference) + ":" + given);
  if (Fake().loginResult != DRXH_OK) return Fake().loginResult;
  return given == Fake().pin ? DRXH_OK : DRXH_BAD_AUTH;
}

int32_t Logout(DRXHCnxHandle, int32_t) {
  ++Fake().logouts;
  return Fake().logoutResult;
}

int32_t PivGetData(DRXHCnxHandle, const uint8_t* request, uint32_t requestLength, uint8_t* out, uint32_t* length) {
  ++Fake().getCalls;
  Fake().request.assign(request, request + requestLength);
  if (Fake().getResult != DRXH_OK) return Fake().getResult;
  const auto size = static_cast<uint32_t>(Fake().object.size());
  const uint32_t room = *length;
  *length = size;
  // A size query succeeds at this level; it is pivGetData that turns it into
  // PIV_INSUFFICIENT_BUFFER for its caller.
  if (out == nullptr) return DRXH_OK;
  if (room < size) return DRXH_INSUFFICIENT_BUFFER;
  std::copy(Fake().object.begin(), Fake().object.end(), out);
  return DRXH_OK;
}

int32_t PivPutData(DRXHCnxHandle, const uint8_t* request, uint32_t requestLength, const uint8_t* data,
                   uint32_t length) {
  ++Fake().putCalls;
  Fake().request.assign(request, request + requestLength);
  Fake().written.assign(data, data + length);
  return Fake().putResult;
}

// The card answers resultLength bytes (0xA5) into the room it was given.
int32_t CardOperation(int32_t result, uint8_t* out, uint32_t* length) {
  ++Fake().cardOperations;
  // Taken before the length is overwritten below, so a test sees the room the library really
  // offered.
  Fake().roomGiven = *length;
  Fake().bufferGiven = out != nullptr;
  if (result != DRXH_OK) return result;
  if (*length < Fake().resultLength) {
    *length = Fake().resultLength;
    return DRXH_INSUFFICIENT_BUFFER;
  }
  *length = Fake().resultLength;
  // The room is checked before the pointer, so a null buffer with enough stated room still
  // succeeds and only the length is reported.
  if (out != nullptr) std::memset(out, 0xA5, Fake().resultLength);
  return DRXH_OK;
}

int32_t GeneralAuthenticate(DRXHCnxHandle, uint8_t, uint8_t, const uint8_t*, uint32_t, uint8_t* out,
                            uint32_t* length) {
  return CardOperation(Fake().cryptResult, out, length);
}

int32_t PivGenerateKey(DRXHCnxHandle, uint8_t, uint8_t, const uint8_t*, uint32_t, uint8_t* out, uint32_t* length) {
  return CardOperation(Fake().generateResult, out, length);
}

}  // namespace

// Every member of Ports needs its line here, because one left out stays null and the library would
// call through it.
Ports DefaultPorts() {
  Ports ports;
  ports.connectEx = &ConnectEx;
  ports.disconnect = &Disconnect;
  ports.setSilentMode = &SetSilentMode;
  ports.selectCardApplication = &SelectCardApplication;
  ports.getReadersList = &GetReadersList;
  ports.login = &Login;
  ports.logout = &Logout;
  ports.pivGetData = &PivGetData;
  ports.pivPutData = &PivPutData;
  ports.generalAuthenticate = &GeneralAuthenticate;
  ports.pivGenerateKey = &PivGenerateKey;
  return ports;
}

}  // namespace tl::pivapi
