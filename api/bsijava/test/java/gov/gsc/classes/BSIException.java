package gov.gsc.classes;

/** A failure reported by the BSI bridge: the provider's or the bridge's code. */
public class BSIException extends Exception {
  private final int errorCode;

  public BSIException(int errorCode, String message) {
    super(message);
    this.errorCode = errorCode;
  }

  public int getErrorCode() {
    return errorCode;
  }
}
