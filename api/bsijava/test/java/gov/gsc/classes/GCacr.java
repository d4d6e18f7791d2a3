package gov.gsc.classes;

/** The five rules of a generic container. */
public class GCacr {
  public final BSIAcr[] rules;

  public GCacr(BSIAcr create, BSIAcr delete, BSIAcr read, BSIAcr update, BSIAcr readTagList) {
    rules = new BSIAcr[] {create, delete, read, update, readTagList};
  }
}
