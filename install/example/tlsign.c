/* Lists the readers, connects to the card of the first (or named) reader,
 * logs in and signs a SHA-256 DigestInfo with the card's first PKI key.
 * Without a PIN (or with "") the cache daemon asks the user for it.
 *   cc tlsign.c $(pkg-config --cflags --libs tolvane) -o tlsign
 *   ./tlsign [PIN [READER]] */
#include <drxhat.h>
#include <stdio.h>
#include <string.h>

/* Names and short texts of the layer's result codes. */
#define CODE(c, text) {c, #c, text}
/* CODE takes the printed name from the constant itself with #c, so the name cannot differ from the
   code that Report compares. */
static const struct {
  int32_t code;
  const char* name;
  const char* text;
} kCodes[] = {
    CODE(DRXH_ERROR, "error in the card-service layer"),
    CODE(DRXH_BAD_PARAM, "invalid parameter"),
    CODE(DRXH_BAD_AUTH, "wrong PIN"),
    CODE(DRXH_INVALID_ID, "no such credential or applet"),
    CODE(DRXH_READ_FAILURE, "the card could not be read"),
    CODE(DRXH_WRITE_FAILURE, "the card could not be written"),
    CODE(DRXH_BAD_VERSION, "unsupported card module version"),
    CODE(DRXH_CANCELLED, "cancelled"),
    CODE(DRXH_INVALID_HANDLE, "invalid connection"),
    CODE(DRXH_NO_MEMORY, "out of memory"),
    CODE(DRXH_INSUFFICIENT_BUFFER, "buffer too small"),
    CODE(DRXH_UNKNOWN_READER, "no such reader"),
    CODE(DRXH_UNKNOWN_CARD, "card not in the card table"),
    CODE(DRXH_UNKNOWN_ERROR, "unknown error"),
    CODE(DRXH_NOT_TRANSACTED, "the card did not complete the command"),
    CODE(DRXH_READER_UNAVAILABLE, "reader unavailable"),
    CODE(DRXH_NO_SERVICE, "PC/SC service (pcscd) not running"),
    CODE(DRXH_SERVICE_STOPPED, "PC/SC service stopped"),
    CODE(DRXH_RESET_CARD, "the card was reset"),
    CODE(DRXH_REMOVED_CARD, "the card was removed"),
    CODE(DRXH_CARD_STATE_UNAVAILABLE, "the card does not answer"),
    CODE(DRXH_CARD_STATE_EMPTY, "no card in the reader"),
    CODE(DRXH_CARD_STATE_PRESENT, "card present"),
    CODE(DRXH_CARD_LOCKED, "PIN blocked"),
    CODE(DRXH_LOAD_LIB_FAILED, "card module could not be loaded"),
    CODE(DRXH_PIN_WEAK, "PIN too weak"),
    CODE(DRXH_PIN_INVALID_LENGTH, "PIN length not allowed"),
    CODE(DRXH_NOT_IMPLEMENTED, "not supported by this card"),
    CODE(DRXH_NOT_AUTHENTICATED, "PIN needed and none given"),
    CODE(DRXH_INIT_FAILED, "initialisation failed"),
    CODE(DRXH_DELETE_FAILED, "deletion failed"),
    CODE(DRXH_NO_MORE_ID, "no more credentials"),
    CODE(DRXH_UNKNOWN_ID, "unknown credential"),
    CODE(DRXH_COMMUNICATION_ERROR, "communication error with the card"),
    CODE(DRXH_NOT_INITIALIZED, "PIN not initialised"),
    CODE(DRXH_NOT_AUTHORIZED, "not authorised"),
    CODE(DRXH_INVALID_KEY, "invalid key"),
    CODE(DRXH_GEN_KEY_FAILED, "key generation failed"),
    CODE(DRXH_NO_MORE_SPACE, "no space left on the card"),
    CODE(DRXH_NO_CERTIFICATE, "no certificate on the card"),
    CODE(DRXH_PIN_ALPHA, "PIN must be digits"),
    CODE(DRXH_INVALID_DECRYPTION, "decryption failed"),
    CODE(DRXH_CM_LOCKED, "card manager locked"),
    CODE(DRXH_SHARING_VIOLATION, "the card is in use by another program"),
};
#undef CODE

/* "-18003 DRXH_BAD_AUTH (wrong PIN)" */
static void Report(const char* step, int32_t rc) {
  for (size_t i = 0; i < sizeof kCodes / sizeof kCodes[0]; ++i) {
    if (kCodes[i].code == rc) {
      fprintf(stderr, "%s: %d %s (%s)\n", step, rc, kCodes[i].name, kCodes[i].text);
      return;
    }
  }
  fprintf(stderr, "%s: %d (unknown code)\n", step, rc);
}

/* Lists the readers, connects, logs in, looks up a credential and signs, in that order. Once
   connected, a failure no longer returns early: rc keeps the first error, step names where it
   happened, and the later card calls are passed over until the common logout and disconnect. The
   exit status is 0 for a signature, 1 for a reader or card failure and 2 for wrong usage. */
int main(int argc, char** argv) {
  char readers[4096];
  /* length and count go in as capacities (4096 bytes of names, 64 ids) and are read back as the
     amounts returned. */
  uint32_t length = sizeof readers, count = 64, ids[64], size = 0;
  DRXHCnxHandle cnx = DRXH_NO_CONNECTION;
  const int help = argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0);
  /* A PIN is digits: an option other than --help is not one. */
  const int wrong = argc > 3 || (argc > 1 && argv[1][0] == '-' && !help);
  /* Wrong usage wins over help: "--help a b" has too many arguments, so the text goes to stderr
     and the status is 2. */
  if (help || wrong) {
    fprintf(wrong ? stderr : stdout,
            "usage: tlsign [PIN [READER]]\n"
            "Signs with the first PKI key of the card in READER (default: the first reader).\n"
            "Without a PIN, or with \"\", the PIN is asked for.\n");
    return wrong ? 2 : 0;
  }
  const char* pin = argc > 1 ? argv[1] : "";
  int32_t rc = DRXHGetReadersList(readers, &length);
  /* Report returns void, so the comma operator supplies the 1 that main returns. */
  if (rc != DRXH_OK) return Report("no reader", rc), 1;
  if (length < 2 || readers[0] == '\0') return fprintf(stderr, "no reader\n"), 1;
  /* The names lie back to back, each closed by a zero byte, so strlen(r) + 1 steps to the next. An
     empty name or the end of the returned length stops the walk. */
  for (const char* r = readers; r < readers + length && *r != '\0'; r += strlen(r) + 1) printf("reader: %s\n", r);
  /* Used as a plain string, readers ends at its first zero byte and so is the first name in the
     list. */
  const char* reader = argc > 2 ? argv[2] : readers;
  /* A failure here may return at once, as there is no connection to close yet. */
  if ((rc = DRXHConnectEx(&cnx, reader, (uint32_t)strlen(reader), 0, 1)) != DRXH_OK)
    return Report("connect", rc), 1;
  const char* step = "login failed";
  /* An empty PIN lets the cache daemon ask for it. */
  rc = DRXHLogin(cnx, DRXH_KEY_REFERENCE_PIN, (const uint8_t*)pin, (uint32_t)strlen(pin));
  /* step is set before the call, so that a failure is reported under this stage and not as a
     failed login. */
  if (rc == DRXH_OK)
    step = "credentials failed", rc = DRXHListCredentials(cnx, DRXH_FAMILY_PKI, DRXH_TYPE_ANY, ids, NULL, NULL, &count);
  /* A successful search may still find nothing. Turning that into an error keeps ids[0] from being
     read while it is unset. */
  if (rc == DRXH_OK && count == 0) rc = DRXH_NO_CERTIFICATE;
  /* SHA-256 DigestInfo of 32 zero bytes (the card pads it). */
  uint8_t digestInfo[51] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  /* An RSA signature is as long as the modulus: 256 bytes for a 2048-bit key, and 512 is enough
     for 4096 bits. */
  uint8_t signature[512];
  size = sizeof signature;
  if (rc == DRXH_OK)
    step = "signature failed", rc = DRXHRSAPrivateSign(cnx, ids[0], digestInfo, sizeof digestInfo, signature, &size);
  if (rc == DRXH_OK) printf("signed: %u bytes with credential %08x\n", size, ids[0]);
  else Report(step, rc);
  /* Reached after a failed login or signature too. The results of both closing calls are dropped,
     so the exit status still reflects rc. */
  DRXHLogout(cnx, DRXH_KEY_REFERENCE_PIN);
  DRXHDisconnect(cnx);
  return rc == DRXH_OK ? 0 : 1;
}
