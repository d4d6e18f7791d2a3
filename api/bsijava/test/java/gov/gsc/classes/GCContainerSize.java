package gov.gsc.classes;

public class GCContainerSize {
  public final int maxNbDataItems;
  public final int maxValueStorageSize;

  public GCContainerSize(int maxNbDataItems, int maxValueStorageSize) {
    this.maxNbDataItems = maxNbDataItems;
    this.maxValueStorageSize = maxValueStorageSize;
  }
}
