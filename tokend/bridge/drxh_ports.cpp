// The real card-service layer behind the table (the library only; the unit
// test links a scripted DefaultPorts instead).
#include "bridge.h"

namespace tl::tokend {

Ports DefaultPorts() {
  Ports ports;
  ports.connect = &DRXHConnect;
  ports.disconnect = &DRXHDisconnect;
  ports.isPivCard = &DRXHIsPIVCard;
  ports.isCacCard = &DRXHIsCACCard;
  ports.listCredentials = &DRXHListCredentials;
  ports.credentialAttrRead = &DRXHCredentialAttrRead;
  ports.credentialProperties = &DRXHGetCredentialProperties;
  ports.login = &DRXHLogin;
  ports.logout = &DRXHLogout;
  ports.pinSet = &DRXHPinSet;
  ports.pinVerifiedCheck = &DRXHPinVerifiedCheck;
  ports.cardUidData = &DRXHGetCardUIDData;
  ports.rawSign = &DRXHRSARawPrivateSign;
  return ports;
}

}  // namespace tl::tokend
