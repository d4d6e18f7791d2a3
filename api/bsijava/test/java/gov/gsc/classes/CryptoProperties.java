package gov.gsc.classes;

public class CryptoProperties {
  public final CRYPTOacr rules;
  public final int keyLength;

  public CryptoProperties(CRYPTOacr rules, int keyLength) {
    this.rules = rules;
    this.keyLength = keyLength;
  }
}
