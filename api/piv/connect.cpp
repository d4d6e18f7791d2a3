// Connections: connect (or the reader list), disconnect and application
// selection.
#include "pivapi.h"

using namespace tl::pivapi;

namespace {

// Carries PIV calls to the card-service layer through the table behind Drxh() and turns its
// statuses into PIV numbers. pivConnect parses the description, connects, records a handle, sets
// silent mode and selects the application, in that order; a failure after connecting closes the
// connection again. The other entry points first resolve their handle with IsValidHandle, which
// releases the list's lock before the card is used.
constexpr int32_t kCardPin = 1;

// The readers' multi-string over the description buffer.
int ReaderList(uint8_t* buffer, uint32_t* length) {
  uint32_t size = 0;
  int32_t rc = Drxh().getReadersList(nullptr, &size);
  // Either status of the size query is accepted as having delivered the size.
  if (rc != DRXH_OK && rc != DRXH_INSUFFICIENT_BUFFER) return MapDrxhErrorPivConnect(rc);
  // Read before *length is overwritten. The needed size is stored ahead of the check, so a caller
  // with room 10 for a 19-byte list gets the error and 19.
  const uint32_t room = *length;
  *length = size;
  if (room < size) return PIV_CONNECTION_DESCRIPTION_MALFORMED;
  // Readers can come and go between the two calls, so the whole room is offered and the size from
  // the second call is the one reported.
  uint32_t written = room;
  rc = Drxh().getReadersList(reinterpret_cast<char*>(buffer), &written);
  if (rc != DRXH_OK) return MapDrxhErrorPivConnect(rc);
  *length = written;
  return PIV_OK;
}

}  // namespace

extern "C" {

PIV_API int pivConnect(uint8_t shared, uint8_t* description, uint32_t* descriptionLength, uint32_t* cardHandle) {
  if (cardHandle == nullptr || description == nullptr || descriptionLength == nullptr)
    return PIV_CONNECTION_DESCRIPTION_MALFORMED;
  CValueBERTLV readerName;
  if (int rc = ParseConnectionDescription(description, *descriptionLength, &readerName); rc != PIV_OK) return rc;
  // The list replaces the description in the caller's buffer, and *cardHandle is left untouched.
  if (readerName.size() == 0) return ReaderList(description, descriptionLength);

  DRXHCnxHandle cnx = DRXH_NO_CONNECTION;
  int32_t rc = Drxh().connectEx(&cnx, reinterpret_cast<const char*>(readerName.data()), readerName.size(), 0,
                                shared);
  if (rc != DRXH_OK) return MapDrxhErrorPivConnect(rc);
  uint32_t handle = 0;
  if (AddPivConnectionHandle(cnx, &handle) != PIV_OK) {
    // A handle the caller could never use: the connection goes again.
    (void)Drxh().disconnect(cnx);
    return PIV_CONNECTION_FAILURE;
  }
  // Selection runs only once silent mode is set; a failure of either step goes through the same
  // clean-up below.
  rc = Drxh().setSilentMode(cnx, 1);
  if (rc == DRXH_OK)
    rc = Drxh().selectCardApplication(cnx, kShortPivApplicationAid, sizeof kShortPivApplicationAid, nullptr,
                                      nullptr);
  if (rc != DRXH_OK) {
    // The handle leaves the list before its connection closes, so no lookup in between can return
    // a closed connection.
    RemovePivConnectionHandle(handle);
    (void)Drxh().disconnect(cnx);
    return MapDrxhErrorPivConnect(rc);
  }
  *cardHandle = handle;
  return PIV_OK;
}

PIV_API int pivDisconnect(uint32_t cardHandle) {
  DRXHCnxHandle cnx = DRXH_NO_CONNECTION;
  if (int rc = IsValidHandle(cardHandle, &cnx); rc != PIV_OK) return rc;
  const int32_t rc = Drxh().disconnect(cnx);
  // Done whatever disconnect answered; the saved status is still reported, and a second call with
  // this handle gets PIV_INVALID_CARD_HANDLE.
  RemovePivConnectionHandle(cardHandle);
  return MapDrxhErrorPivDisconnect(rc);
}

PIV_API int pivSelectCardApplication(uint32_t cardHandle, const uint8_t* aid, uint32_t aidLength,
                                     uint8_t* applicationTemplate, uint32_t* templateLength) {
  DRXHCnxHandle cnx = DRXH_NO_CONNECTION;
  if (int rc = IsValidHandle(cardHandle, &cnx); rc != PIV_OK) return rc;
  if (aid == nullptr) return PIV_CARD_APPLICATION_NOT_FOUND;
  const int32_t rc = Drxh().selectCardApplication(cnx, aid, aidLength, applicationTemplate, templateLength);
  if (rc != DRXH_OK) return MapDrxhErrorpivSelectCardApplication(rc);
  return applicationTemplate != nullptr && templateLength != nullptr ? PIV_OK : PIV_INSUFFICIENT_BUFFER;
}

// Every template logs in PIN 1 with its own PIN; the whole authenticator is
// parsed before the first PIN goes out.
PIV_API int pivLogIntoCardApplication(uint32_t cardHandle, const uint8_t* authenticator, uint32_t length) {
  DRXHCnxHandle cnx = DRXH_NO_CONNECTION;
  if (int rc = IsValidHandle(cardHandle, &cnx); rc != PIV_OK) return rc;
  // Comes after the handle check, so a bad handle is reported even for length 0, and before
  // parsing, so a null authenticator passes with that length.
  if (length == 0) return PIV_OK;
  std::vector<AuthenticatorTemplate> templates;
  if (int rc = ParseAuthenticator(authenticator, length, &templates); rc != PIV_OK) return rc;
  for (const AuthenticatorTemplate& entry : templates) {
    // Declared inside the loop so that each PIN is wiped before the next template is read.
    // TemplatePin runs just before its own login, so a wrong key reference in the second template
    // is found after the first has logged in.
    CValueBERTLV pin;
    if (int rc = TemplatePin(entry, &pin); rc != PIV_OK) return rc;
    if (int32_t rc = Drxh().login(cnx, kCardPin, pin.data(), pin.size()); rc != DRXH_OK)
      return MapDrxhErrorpivLogIntoCardApplication(rc);
  }
  return PIV_OK;
}

PIV_API int pivLogoutOfCardApplication(uint32_t cardHandle) {
  DRXHCnxHandle cnx = DRXH_NO_CONNECTION;
  if (int rc = IsValidHandle(cardHandle, &cnx); rc != PIV_OK) return rc;
  return MapDrxhErrorpivLogoutCardApplication(Drxh().logout(cnx, kCardPin));
}

}  // extern "C"
