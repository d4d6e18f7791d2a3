package gov.gsc.test;

import gov.gsc.classes.BSIAuthenticator;
import gov.gsc.classes.BSIException;
import gov.gsc.classes.CardProperties;
import gov.gsc.classes.ContainerProperties;
import gov.gsc.classes.CryptoProperties;
import gov.gsc.classes.GSCBSI;
import java.util.Arrays;
import java.util.Vector;
import java.util.concurrent.CountDownLatch;

/**
 * Runs the natives named on the command line against the test providers and
 * prints one line per call: "name=result", where a result is the value, "null",
 * "BSI:<code>:<message>" or "NPE:<message>".
 */
public final class BridgeCheck {
  interface Call {
    Object run() throws Exception;
  }

  private static final GSCBSI bsi = new GSCBSI();
  private static final String AID = "A000000116DB00";
  private static final int CARD = 77;

  static String describe(Object value) {
    if (value == null) return "null";
    if (value instanceof byte[]) {
      byte[] b = (byte[]) value;
      return "bytes:" + b.length + (b.length > 0 ? ":last=" + (b[b.length - 1] & 0xFF) : "");
    }
    if (value instanceof short[]) return "shorts:" + Arrays.toString((short[]) value);
    if (value instanceof Vector) return "vector:" + ((Vector<?>) value).size() + ":" + value;
    if (value instanceof CryptoProperties) {
      CryptoProperties p = (CryptoProperties) value;
      return "crypto:" + p.keyLength + ":" + p.rules.rules.length + ":" + p.rules.rules[7];
    }
    if (value instanceof ContainerProperties) {
      ContainerProperties p = (ContainerProperties) value;
      return "container:" + p.size.maxNbDataItems + "/" + p.size.maxValueStorageSize + ":" + p.version + ":"
          + p.rules.rules[4];
    }
    if (value instanceof CardProperties) {
      CardProperties p = (CardProperties) value;
      return "card:" + p.capability + ":" + describe(p.cardUniqueId);
    }
    return value.toString();
  }

  static String outcome(Call call) {
    try {
      return describe(call.run());
    } catch (BSIException e) {
      return "BSI:" + e.getErrorCode() + ":" + e.getMessage();
    } catch (NullPointerException e) {
      return "NPE:" + e.getMessage();
    } catch (Exception e) {
      return "EXC:" + e;
    }
  }

  static Vector<BSIAuthenticator> authenticators(byte[]... values) {
    Vector<BSIAuthenticator> v = new Vector<>();
    for (byte[] value : values) v.add(new BSIAuthenticator(1, 0x80, value));
    return v;
  }

  static byte[] filled(int n) {
    byte[] b = new byte[n];
    Arrays.fill(b, (byte) '7');
    return b;
  }

  static Call call(String name) {
    switch (name) {
      case "version": return () -> bsi.gscBsiUtilGetVersion();
      case "cryptoProperties": return () -> bsi.gscBsiGetCryptoProperties(CARD, AID);
      case "certificate": return () -> bsi.gscBsiPkiGetCertificate(CARD, AID);
      case "compute": return () -> bsi.gscBsiPkiCompute(CARD, AID, (byte) 7, new byte[] {1, 2, 3});
      case "internalAuthenticate":
        return () -> bsi.gscBsiSkiInternalAuthenticate(CARD, AID, (byte) 1, new byte[] {1, 2, 3});
      case "challenge": return () -> bsi.gscBsiGetChallenge(CARD, AID);
      case "pinVerified": return () -> bsi.utilIsPINVerified(CARD, AID);
      case "pinTries": return () -> bsi.utilGetLeftPINTries(CARD, AID);
      case "pinTriesNullAid": return () -> bsi.utilGetLeftPINTries(CARD, null);
      case "changePin": return () -> { bsi.gscXsiUtilChangePIN(CARD, AID, "1234".getBytes(), "567890".getBytes()); return "ok"; };
      case "changePinEmpty": return () -> { bsi.gscXsiUtilChangePIN(CARD, AID, new byte[0], "567890".getBytes()); return "ok"; };
      case "readValue": return () -> bsi.gscBsiGcReadValue(CARD, AID, (byte) 0x21);
      case "updateValue": return () -> { bsi.gscBsiGcUpdateValue(CARD, AID, (byte) 0x21, new byte[] {9, 8, 7}); return "ok"; };
      case "dataCreate": return () -> { bsi.gscBsiGcDataCreate(CARD, AID, (byte) 0x22, new byte[] {1}); return "ok"; };
      case "dataDelete": return () -> { bsi.gscBsiGcDataDelete(CARD, AID, (byte) 0x22); return "ok"; };
      case "tagList": return () -> bsi.gscBsiGcReadTagList(CARD, AID);
      case "containerProperties": return () -> bsi.gscBsiGcGetContainerProperties(CARD, AID);
      case "connect": return () -> bsi.gscBsiUtilConnect("Reader A");
      case "connectNull": return () -> bsi.gscBsiUtilConnect(null);
      case "disconnect": return () -> { bsi.gscBsiUtilDisconnect(CARD); return "ok"; };
      case "releaseContext": return () -> { bsi.gscBsiUtilReleaseContext(CARD, AID); return "ok"; };
      case "endTransaction": return () -> { bsi.gscBsiUtilEndTransaction(CARD); return "ok"; };
      case "cardStatus": return () -> { bsi.gscBsiUtilGetCardStatus(CARD); return "ok"; };
      case "beginTransaction": return () -> { bsi.gscBsiUtilBeginTransaction(CARD, true); return "ok"; };
      case "acquire254": return () -> { bsi.gscBsiUtilAcquireContext(CARD, AID, authenticators(filled(254))); return "ok"; };
      case "acquire255": return () -> { bsi.gscBsiUtilAcquireContext(CARD, AID, authenticators(filled(255))); return "ok"; };
      case "acquireNullValue": return () -> { bsi.gscBsiUtilAcquireContext(CARD, AID, authenticators((byte[]) null)); return "ok"; };
      case "acquireNullVector": return () -> { bsi.gscBsiUtilAcquireContext(CARD, AID, null); return "ok"; };
      case "acquireEmpty": return () -> { bsi.gscBsiUtilAcquireContext(CARD, AID, authenticators()); return "ok"; };
      case "cardProperties": return () -> bsi.gscBsiUtilGetCardProperties(CARD);
      case "errorText": return () -> bsi.gscBsiUtilGetExtendedErrorText(CARD);
      case "readers": return () -> bsi.gscBsiUtilGetReaderList();
      case "passthru": return () -> bsi.gscBsiUtilPassthru(CARD, new byte[] {0, (byte) 0xA4, 4, 0});
      case "cuid": return () -> bsi.gscXsiUtilGetCuid(CARD);
      case "atr": return () -> bsi.gscXsiUtilGetCardATR(CARD);
      case "managerState": return () -> bsi.gscXsiUtilGetCardManagerState(CARD);
      default: return () -> { throw new IllegalArgumentException(name); };
    }
  }

  // Sixteen threads make the process's first native calls at once.
  static String concurrent() throws InterruptedException {
    final int n = 16;
    final CountDownLatch start = new CountDownLatch(1);
    final String[] results = new String[n];
    Thread[] threads = new Thread[n];
    for (int i = 0; i < n; ++i) {
      final int index = i;
      threads[i] = new Thread(() -> {
        try {
          start.await();
        } catch (InterruptedException e) {
          return;
        }
        results[index] = outcome(call(index % 2 == 0 ? "version" : "cuid"));
      });
      threads[i].start();
    }
    start.countDown();
    for (Thread t : threads) t.join();
    int good = 0;
    for (String r : results) {
      if (r != null && (r.startsWith("Tolvane test provider") || r.equals("0aff"))) ++good;
    }
    return good + "/" + n;
  }

  public static void main(String[] args) throws Exception {
    for (String name : args) {
      String result = name.equals("concurrent") ? concurrent() : outcome(call(name));
      System.out.println(name + "=" + result);
    }
    System.out.flush();
  }
}
