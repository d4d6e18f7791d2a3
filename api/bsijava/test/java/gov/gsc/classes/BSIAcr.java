package gov.gsc.classes;

/** One access-control rule. */
public class BSIAcr {
  public final int acrType;
  public final int[] keyIDOrReference;
  public final int authNb;
  public final int authKeyNb;

  public BSIAcr(int acrType, int[] keyIDOrReference, int authNb, int authKeyNb) {
    this.acrType = acrType;
    this.keyIDOrReference = keyIDOrReference;
    this.authNb = authNb;
    this.authKeyNb = authKeyNb;
  }

  @Override
  public String toString() {
    return acrType + "/" + java.util.Arrays.toString(keyIDOrReference) + "/" + authNb + "/" + authKeyNb;
  }
}
