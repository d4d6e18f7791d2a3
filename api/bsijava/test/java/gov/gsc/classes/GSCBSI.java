package gov.gsc.classes;

import java.util.Vector;

/** The Java binding of the BSI; its natives live in libtljnibsi21. */
public class GSCBSI {
  static {
    System.loadLibrary("tljnibsi21");
  }

  public native CryptoProperties gscBsiGetCryptoProperties(int hCard, String aid) throws BSIException;
  public native byte[] gscBsiPkiGetCertificate(int hCard, String aid) throws BSIException;
  public native byte[] gscBsiPkiCompute(int hCard, String aid, byte algoID, byte[] message) throws BSIException;
  public native byte[] gscBsiSkiInternalAuthenticate(int hCard, String aid, byte algoID, byte[] challenge)
      throws BSIException;
  public native byte[] gscBsiGetChallenge(int hCard, String aid) throws BSIException;
  public native boolean utilIsPINVerified(int hCard, String aid) throws BSIException;
  public native int utilGetLeftPINTries(int hCard, String aid) throws BSIException;
  public native void gscXsiUtilChangePIN(int hCard, String aid, byte[] oldPin, byte[] newPin) throws BSIException;

  public native byte[] gscBsiGcReadValue(int hCard, String aid, byte tag) throws BSIException;
  public native void gscBsiGcUpdateValue(int hCard, String aid, byte tag, byte[] value) throws BSIException;
  public native void gscBsiGcDataCreate(int hCard, String aid, byte tag, byte[] value) throws BSIException;
  public native void gscBsiGcDataDelete(int hCard, String aid, byte tag) throws BSIException;
  public native short[] gscBsiGcReadTagList(int hCard, String aid) throws BSIException;
  public native ContainerProperties gscBsiGcGetContainerProperties(int hCard, String aid) throws BSIException;

  public native int gscBsiUtilConnect(String readerName) throws BSIException;
  public native void gscBsiUtilDisconnect(int hCard) throws BSIException;
  public native void gscBsiUtilAcquireContext(int hCard, String aid, Vector<BSIAuthenticator> authenticators)
      throws BSIException;
  public native void gscBsiUtilReleaseContext(int hCard, String aid) throws BSIException;
  public native void gscBsiUtilBeginTransaction(int hCard, boolean blockingFlag) throws BSIException;
  public native void gscBsiUtilEndTransaction(int hCard) throws BSIException;
  public native void gscBsiUtilGetCardStatus(int hCard) throws BSIException;
  public native CardProperties gscBsiUtilGetCardProperties(int hCard) throws BSIException;
  public native String gscBsiUtilGetExtendedErrorText(int hCard) throws BSIException;
  public native Vector<String> gscBsiUtilGetReaderList() throws BSIException;
  public native String gscBsiUtilGetVersion() throws BSIException;
  public native byte[] gscBsiUtilPassthru(int hCard, byte[] command) throws BSIException;
  public native String gscXsiUtilGetCuid(int hCard) throws BSIException;
  public native String gscXsiUtilGetCardATR(int hCard) throws BSIException;
  public native int gscXsiUtilGetCardManagerState(int hCard) throws BSIException;
}
