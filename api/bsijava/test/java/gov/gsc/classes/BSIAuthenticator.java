package gov.gsc.classes;

/** One authenticator for gscBsiUtilAcquireContext. */
public class BSIAuthenticator {
  private final int accessMethodType;
  private final int keyIDOrReference;
  private final byte[] authValue;

  public BSIAuthenticator(int accessMethodType, int keyIDOrReference, byte[] authValue) {
    this.accessMethodType = accessMethodType;
    this.keyIDOrReference = keyIDOrReference;
    this.authValue = authValue;
  }

  public int getAccessMethodType() {
    return accessMethodType;
  }

  public int getKeyIDOrReference() {
    return keyIDOrReference;
  }

  public byte[] getAuthValue() {
    return authValue;
  }
}
