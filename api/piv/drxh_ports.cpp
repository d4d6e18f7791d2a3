// The real card-service layer behind the table (the library only; unit
// tests link a fake DefaultPorts instead).
#include "pivapi.h"

namespace tl::pivapi {

Ports DefaultPorts() {
  Ports ports;
  ports.connectEx = &DRXHConnectEx;
  ports.disconnect = &DRXHDisconnect;
  ports.setSilentMode = &DRXHSetSilentMode;
  ports.selectCardApplication = &DRXHSelectCardApplication;
  ports.getReadersList = &DRXHGetReadersList;
  ports.login = &DRXHLogin;
  ports.logout = &DRXHLogout;
  ports.pivGetData = &DRXHPivGetData;
  ports.pivPutData = &DRXHPivPutData;
  ports.generalAuthenticate = &DRXHGeneralAuthenticate;
  ports.pivGenerateKey = &DRXHPIVGenerateKey;
  return ports;
}

}  // namespace tl::pivapi
