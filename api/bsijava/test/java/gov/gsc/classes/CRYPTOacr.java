package gov.gsc.classes;

/** The eight rules of a crypto container. */
public class CRYPTOacr {
  public final BSIAcr[] rules;

  public CRYPTOacr(BSIAcr getChallenge, BSIAcr internalAuthenticate, BSIAcr pkiCompute, BSIAcr createObject,
      BSIAcr deleteObject, BSIAcr readObject, BSIAcr updateObject, BSIAcr externalAuthenticate) {
    rules = new BSIAcr[] {getChallenge, internalAuthenticate, pkiCompute, createObject, deleteObject, readObject,
        updateObject, externalAuthenticate};
  }
}
