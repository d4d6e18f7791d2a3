package gov.gsc.classes;

public class CardProperties {
  public final int capability;
  public final byte[] cardUniqueId;

  public CardProperties(int capability, byte[] cardUniqueId) {
    this.capability = capability;
    this.cardUniqueId = cardUniqueId;
  }
}
