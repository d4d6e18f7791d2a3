/* Lists the readers, connects to the card of the first (or named) reader,
 * logs in with the PIN given and signs a SHA-256 DigestInfo with the card's
 * first PKI key.
 *   cc tlsign.c $(pkg-config --cflags --libs tolvane) -o tlsign
 *   ./tlsign PIN [READER] */
#include <drxhat.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  char readers[4096];
  uint32_t length = sizeof readers, count = 64, ids[64], size = 0;
  DRXHCnxHandle cnx = DRXH_NO_CONNECTION;
  if (argc < 2) return fprintf(stderr, "usage: tlsign PIN [READER]\n"), 2;
  int32_t rc = DRXHGetReadersList(readers, &length);
  if (rc != DRXH_OK || length < 2) return fprintf(stderr, "no reader (%d)\n", rc), 1;
  for (const char* r = readers; *r != '\0' && r < readers + length; r += strlen(r) + 1) printf("reader: %s\n", r);
  const char* reader = argc > 2 ? argv[2] : readers;
  if ((rc = DRXHConnectEx(&cnx, reader, (uint32_t)strlen(reader), 0, 1)) != DRXH_OK)
    return fprintf(stderr, "connect: %d\n", rc), 1;
  const char* step = "login";
  rc = DRXHLogin(cnx, DRXH_KEY_REFERENCE_PIN, (const uint8_t*)argv[1], (uint32_t)strlen(argv[1]));
  if (rc == DRXH_OK) step = "credentials", rc = DRXHListCredentials(cnx, DRXH_FAMILY_PKI, DRXH_TYPE_ANY, ids, NULL, NULL, &count);
  if (rc == DRXH_OK && count == 0) rc = DRXH_NO_CERTIFICATE;
  /* SHA-256 DigestInfo of 32 zero bytes (the card pads it). */
  uint8_t digestInfo[51] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  uint8_t signature[512];
  size = sizeof signature;
  if (rc == DRXH_OK) step = "signature", rc = DRXHRSAPrivateSign(cnx, ids[0], digestInfo, sizeof digestInfo, signature, &size);
  if (rc == DRXH_OK) printf("signed: %u bytes with credential %08x\n", size, ids[0]);
  else fprintf(stderr, "%s failed: %d\n", step, rc);
  DRXHLogout(cnx, DRXH_KEY_REFERENCE_PIN);
  DRXHDisconnect(cnx);
  return rc == DRXH_OK ? 0 : 1;
}
