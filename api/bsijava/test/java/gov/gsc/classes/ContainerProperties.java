package gov.gsc.classes;

public class ContainerProperties {
  public final GCacr rules;
  public final GCContainerSize size;
  public final String version;

  public ContainerProperties(GCacr rules, GCContainerSize size, String version) {
    this.rules = rules;
    this.size = size;
    this.version = version;
  }
}
