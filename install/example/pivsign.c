/* Lists the readers, connects to the PIV card of the first (or named) reader,
 * logs in with the PIN given and signs a SHA-256 DigestInfo with the PIV
 * authentication key (9A, RSA 2048) through the PIV middleware API.
 *   cc pivsign.c $(pkg-config --cflags --libs tlpivapi) -o pivsign
 *   ./pivsign PIN [READER] */
#include <stdio.h>
#include <string.h>
#include <tlpivapi.h>

/* Names and short texts of the PIV statuses. */
#define STATUS(s, text) {s, #s, text}
static const struct {
  int status;
  const char* name;
  const char* text;
} kStatuses[] = {
    STATUS(PIV_CONNECTION_DESCRIPTION_MALFORMED, "malformed connection description"),
    STATUS(PIV_CONNECTION_FAILURE, "no card could be connected in that reader"),
    STATUS(PIV_CONNECTION_LOCKED, "the card is held by another program"),
    STATUS(PIV_INVALID_CARD_HANDLE, "invalid card handle"),
    STATUS(PIV_CARD_APPLICATION_NOT_FOUND, "no PIV application on the card"),
    STATUS(PIV_AUTHENTICATOR_MALFORMED, "malformed PIN"),
    STATUS(PIV_AUTHENTICATION_FAILURE, "wrong PIN, or the PIN is blocked"),
    STATUS(PIV_INVALID_OID, "invalid object identifier"),
    STATUS(PIV_DATA_OBJECT_NOT_FOUND, "no such data object"),
    STATUS(PIV_SECURITY_CONDITIONS_NOT_SATISFIED, "PIN needed"),
    STATUS(PIV_INVALID_KEY_OR_KEYALG_COMBINATION, "no such key or algorithm"),
    STATUS(PIV_INPUT_BYTES_MALFORMED, "malformed input"),
    STATUS(PIV_INSUFFICIENT_CARD_RESOURCE, "not enough room"),
    STATUS(PIV_UNSUPPORTED_CRYPTOGRAPHIC_MECHANISM, "unsupported mechanism"),
    STATUS(PIV_INSUFFICIENT_BUFFER, "buffer too small"),
    STATUS(PIV_FAILURE, "failure"),
};
#undef STATUS

/* "login failed: 8 PIV_AUTHENTICATION_FAILURE (wrong PIN, or the PIN is blocked)" */
static int Report(const char* step, int status) {
  for (size_t i = 0; i < sizeof kStatuses / sizeof kStatuses[0]; ++i) {
    if (kStatuses[i].status == status)
      return fprintf(stderr, "%s failed: %d %s (%s)\n", step, status, kStatuses[i].name, kStatuses[i].text);
  }
  return fprintf(stderr, "%s failed: %d (unknown status)\n", step, status);
}

/* Writes a one-byte tag, the BER length (below 65536) and the value at out;
 * answers the bytes written. */
static uint32_t Tlv(uint8_t* out, uint8_t tag, const void* value, uint32_t length) {
  uint32_t at = 0;
  out[at++] = tag;
  if (length >= 0x100) out[at++] = 0x82, out[at++] = (uint8_t)(length >> 8);
  else if (length >= 0x80) out[at++] = 0x81;
  out[at++] = (uint8_t)length;
  memcpy(out + at, value, length);
  return at + length;
}

/* The value of the first item with the tag among the one-byte-tag items of
 * [p, end); NULL when there is none or an item runs past the end. */
static const uint8_t* Find(const uint8_t* p, const uint8_t* end, uint8_t tag, uint32_t* length) {
  while (end - p >= 2) {
    const uint8_t t = *p++;
    uint32_t n = *p++, bytes = n > 0x80 ? n - 0x80 : 0;
    if (n == 0x80 || bytes > 2 || (uint32_t)(end - p) < bytes) return NULL;
    for (n = bytes ? 0 : n; bytes > 0; --bytes) n = n << 8 | *p++;
    if ((uint32_t)(end - p) < n) return NULL;
    if (t == tag) return *length = n, p;
    p += n;
  }
  return NULL;
}

int main(int argc, char** argv) {
  static const uint8_t kKeyReference = 0x9A, kRsa2048 = 0x07, kPinReference = 0x80;
  static uint8_t buffer[4096], input[300], output[600];
  uint32_t handle = 0, length = 0, size = 0;
  const int help = argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0);
  /* A PIN is digits: an option other than --help is not one. */
  if (help || argc < 2 || argc > 3 || argv[1][0] == '-' || strlen(argv[1]) > 8) {
    fprintf(help ? stdout : stderr,
            "usage: pivsign PIN [READER]\n"
            "Signs with the PIV authentication key of the card in READER (default: the first reader),\n"
            "after a login with PIN (up to 8 digits).\n");
    return help ? 0 : 2;
  }

  /* An empty reader name asks for the readers (a multi-string). */
  static const uint8_t kList[] = {0x7F, 0x21, 0x04, 0x81, 0x00, 0x90, 0x00};
  memcpy(buffer, kList, sizeof kList);
  length = sizeof buffer;
  int rc = pivConnect(1, buffer, &length, &handle);
  if (rc != PIV_OK) return Report("listing the readers", rc), 1;
  if (length < 2 || length >= sizeof buffer) return fprintf(stderr, "no reader\n"), 1;
  buffer[length] = '\0';
  for (const char* r = (const char*)buffer; *r != '\0'; r += strlen(r) + 1) printf("reader: %s\n", r);
  const char* name = argc > 2 ? argv[2] : (const char*)buffer;
  char reader[256];
  if (strlen(name) >= sizeof reader) return fprintf(stderr, "reader name too long\n"), 2;
  memcpy(reader, name, strlen(name) + 1);

  /* 7F 21 {81 reader name, 90 (ignored)} */
  uint8_t items[300];
  uint32_t n = Tlv(items, 0x81, reader, (uint32_t)strlen(reader));
  n += Tlv(items + n, 0x90, "", 0);
  buffer[0] = 0x7F;
  length = 1 + Tlv(buffer + 1, 0x21, items, n);
  if ((rc = pivConnect(1, buffer, &length, &handle)) != PIV_OK) return Report("connect", rc), 1;

  /* Authenticator 67 {81 PIN, 83 80}: the card's PIN. */
  n = Tlv(items, 0x81, argv[1], (uint32_t)strlen(argv[1]));
  n += Tlv(items + n, 0x83, &kPinReference, 1);
  size = Tlv(buffer, 0x67, items, n);
  const char* step = "login";
  rc = pivLogIntoCardApplication(handle, buffer, size);
  memset(buffer, 0, sizeof buffer);
  memset(items, 0, sizeof items);

  /* GENERAL AUTHENTICATE 7C {82 (asked for), 81 challenge}: the challenge is
   * the PKCS#1 v1.5 block of a SHA-256 DigestInfo (of 32 zero bytes here). */
  static const uint8_t kDigestInfo[51] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                          0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  uint8_t block[256] = {0x00, 0x01};
  memset(block + 2, 0xFF, sizeof block - sizeof kDigestInfo - 3);
  memcpy(block + sizeof block - sizeof kDigestInfo, kDigestInfo, sizeof kDigestInfo);
  n = Tlv(items, 0x82, "", 0);
  n += Tlv(items + n, 0x81, block, sizeof block);
  size = Tlv(input, 0x7C, items, n);
  length = sizeof output;
  if (rc == PIV_OK) step = "signature", rc = pivCrypt(handle, kRsa2048, kKeyReference, input, size, output, &length);

  uint32_t templateLength = 0, signatureLength = 0;
  const uint8_t* answer = rc == PIV_OK ? Find(output, output + length, 0x7C, &templateLength) : NULL;
  const uint8_t* signature = answer ? Find(answer, answer + templateLength, 0x82, &signatureLength) : NULL;
  if (rc == PIV_OK && signature == NULL) rc = PIV_FAILURE;
  if (rc == PIV_OK) printf("signed: %u bytes with the PIV authentication key\n", signatureLength);
  else Report(step, rc);
  pivLogoutOfCardApplication(handle);
  pivDisconnect(handle);
  return rc == PIV_OK ? 0 : 1;
}
