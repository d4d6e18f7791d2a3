/*
 * tlcryptotools.h - crypto tool library: DES and Triple-DES, SHA-1/SHA-256,
 * HMAC, CRC-16/32, hex and base64, XOR, padding and byte reversal.
 *
 * The library is static and compiled into each deliverable that uses it; it
 * keeps no state (the SHA/HMAC step functions work on the caller's context)
 * and every function is re-entrant. No function logs.
 *
 * Result convention, shared by every function:
 *   0  TLI_OK             success
 *   1  TLI_ERR_NULL       a required pointer is NULL
 *   2  TLI_ERR_PARAM      bad length or argument (length <= 0, block size < 2,
 *                         unknown step, mode or key type)
 *   3  TLI_DES_ERR_BUFFER (tliDES* only) output NULL or too small; the size
 *                         needed is written back
 *   4  TLI_ERR_BUFFER     (tliTool*) output NULL or too small; the size needed
 *                         is written back
 *   5  TLI_ERR_DATA       bad input data (non-hex character, bad base64)
 *   6  TLI_ERR_INTERNAL   odd number of hex digits, no memory, failed inner step
 * tliDESCheckWeakKey answers TLI_DES_WEAK_KEY (4) or TLI_DES_NOT_WEAK_KEY (5).
 *
 * Sizes are in/out: the caller passes its buffer size, and on success the
 * function writes back the number of bytes produced (text sizes include the
 * terminating zero where the function writes one).
 */
#ifndef TLCRYPTOTOOLS_H
#define TLCRYPTOTOOLS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- result codes and argument values ---------------------------------- */

#define TLI_OK 0
#define TLI_ERR_NULL 1
#define TLI_ERR_PARAM 2
#define TLI_DES_ERR_BUFFER 3
#define TLI_ERR_BUFFER 4
#define TLI_ERR_DATA 5
#define TLI_ERR_INTERNAL 6
#define TLI_DES_WEAK_KEY 4
#define TLI_DES_NOT_WEAK_KEY 5

#define TLI_DES_DECRYPT 0
#define TLI_DES_ENCRYPT 1

#define TLI_DES_KEY_SINGLE 0 /* 8 key bytes */
#define TLI_DES_KEY_TDEA2 1  /* 16 key bytes: K1 K2, K3 = K1 */
#define TLI_DES_KEY_TDEA3 2  /* 24 key bytes: K1 K2 K3 */

#define TLI_STEP_START 1  /* wipe and initialise the context, add the data */
#define TLI_STEP_UPDATE 2 /* add the data */
#define TLI_STEP_FINISH 3 /* add the data when given, write digest, wipe */

#define TLI_SHA1_DIGEST_LENGTH 20
#define TLI_SHA256_DIGEST_LENGTH 32

/* ---- SHA contexts (owned by the caller) -------------------------------- */

/* 96 bytes: chaining words, bit count (low, high), data block, bytes held. */
typedef struct QUENHOLD_SHA1_CTX {
  uint32_t h[5];
  uint32_t Nl;
  uint32_t Nh;
  unsigned char data[64];
  uint32_t num;
} QUENHOLD_SHA1_CTX;

/* 108 bytes: chaining words, bit count (low, high), data block, bytes held. */
typedef struct QUENHOLD_SHA256_CTX {
  uint32_t h[8];
  uint32_t Nl;
  uint32_t Nh;
  unsigned char data[64];
  uint32_t num;
} QUENHOLD_SHA256_CTX;

/* ---- DES and Triple-DES ------------------------------------------------- */
/*
 * Cipher functions: the input is padded with `fill` to a multiple of 8 in a
 * temporary copy (nothing added when already aligned); the output length is
 * always the padded length. `output` may be the same buffer as `input`.
 * Checks in order:
 *   1  input, key, outputSize (and iv for CBC) NULL
 *   2  inputLength <= 0, mode not 0/1, keyType not 0/1/2
 *   3  output NULL or *outputSize below the padded length (written back)
 *   6  no memory
 *   0  done; *outputSize = padded length
 * mode: TLI_DES_DECRYPT (0) or TLI_DES_ENCRYPT (1). The IV is not updated.
 */
int tliDESEcb(const unsigned char* input, int inputLength, const unsigned char* key,
              int mode, unsigned char fill, unsigned char* output, int* outputSize);

/* keyType: TLI_DES_KEY_SINGLE (first 8 key bytes), _TDEA2 or _TDEA3. */
int tliDES3Ecb(const unsigned char* input, int inputLength, const unsigned char* key,
               int keyType, int mode, unsigned char fill, unsigned char* output,
               int* outputSize);

int tliDESCbc(const unsigned char* input, int inputLength, const unsigned char* key,
              int mode, const unsigned char* iv, unsigned char fill, unsigned char* output,
              int* outputSize);

int tliDES3Cbc(const unsigned char* input, int inputLength, const unsigned char* key,
               int keyType, int mode, const unsigned char* iv, unsigned char fill,
               unsigned char* output, int* outputSize);

/*
 * CBC-MAC: the data, zero-padded, is CBC-encrypted under `iv`; the MAC is the
 * `macLength` bytes starting at the last ceil(macLength / 8) cipher blocks (a
 * MAC of up to 8 bytes is the head of the last block).
 *   1  data, key, output or iv NULL
 *   2  macLength <= 0, dataLength <= 0, macLength > dataLength (bad keyType)
 *   6  no memory or failed inner step
 */
int tliDESMac(const unsigned char* data, int dataLength, const unsigned char* key,
              const unsigned char* iv, unsigned char* output, int macLength);

int tliDES3Mac(const unsigned char* data, int dataLength, const unsigned char* key,
               int keyType, const unsigned char* iv, unsigned char* output, int macLength);

/*
 * Compares the 8 key bytes, parity bits included, with the 64 weak,
 * semi-weak and possibly weak keys of FIPS 74 (odd-parity form).
 * TLI_DES_WEAK_KEY (4), TLI_DES_NOT_WEAK_KEY (5), TLI_ERR_NULL (1).
 */
int tliDESCheckWeakKey(const unsigned char* key);

/*
 * Each argument may be NULL. versionText: 28 bytes ("tliDES API Version
 * 1.3.7", zero-filled); version: 0x01030700; notice: 40 bytes; moduleName:
 * 35 bytes. Always 0.
 */
int tliDESGetVersion(char* versionText, uint32_t* version, char* notice, char* moduleName);

/* ---- hex and base64 ----------------------------------------------------- */

/*
 * Hex text (pairs of 0-9 A-F a-f, high digit first) to bytes.
 *   1  hex or size NULL
 *   6  odd number of digits (*size untouched)
 *   2  more digits than an int size can count
 *   4  output NULL or *size < digits / 2 (needed size written back)
 *   5  a character that is not a hex digit (bytes before it are written,
 *      *size untouched)
 *   0  *size = digits / 2 (an empty text gives 0 bytes)
 */
int tliToolHexToBin(const char* hex, unsigned char* output, int* size);

/*
 * Bytes to upper-case hex text with a terminating zero.
 *   1  input or size NULL; 2  length < 1 (or too large for an int size)
 *   4  output NULL or *size < 2 * length + 1 (needed size written back)
 *   0  *size = 2 * length + 1
 */
int tliToolBinToHex(const unsigned char* input, int length, char* output, int* size);

/*
 * Base64 text (zero-terminated) to bytes; white space and line ends are
 * skipped, "-" ends the data.
 *   1  text or size NULL
 *   4  output NULL or *size too small; the size needed is written back
 *      ((text length - line feeds) * 3 / 4 - "=" count)
 *   5  bad character or group
 *   0  *size = bytes decoded
 */
int tliToolBase64ToBin(const char* text, unsigned char* output, int* size);

/*
 * Bytes to base64 lines of 64 characters, every line (the last included)
 * ended by "\n", then a terminating zero.
 *   1  input or size NULL; 2  length <= 0 (or too large)
 *   4  output NULL or *size < 4 * ceil(n / 3) + n / 48 + 2 (written back)
 *   6  encoder failure
 *   0  *size = characters written + 1
 */
int tliToolBinToBase64(const unsigned char* input, int length, char* output, int* size);

/* ---- checksums ---------------------------------------------------------- */

/*
 * Reflected CRCs, least significant bit first (CRC-16 polynomial 0xA001,
 * CRC-32 0xEDB88320). The register starts from *crc and is written back
 * with no initial or final complement; chain calls by passing the result.
 *   1  data or crc NULL; 2  length <= 0
 */
int tliToolCRC16(const unsigned char* data, int length, uint16_t* crc);
int tliToolCRC32(const unsigned char* data, int length, uint32_t* crc);

/* ---- SHA and HMAC ------------------------------------------------------- */

/* One-shot digests. 1 data or output NULL; 2 length <= 0 (output untouched). */
int tliToolSHA1(const unsigned char* data, int length, unsigned char* output);
int tliToolSHA256(const unsigned char* data, int length, unsigned char* output);

/*
 * Digest in steps (TLI_STEP_START, _UPDATE, _FINISH) on the caller's context.
 *   1  context NULL; output NULL at step 3; data NULL at steps 1 and 2
 *   2  unknown step; data given with length <= 0
 * Step 3 with NULL data only finishes. The context is wiped at step 1 and
 * after step 3.
 */
int tliToolSHA1Iterate(const unsigned char* data, int length, QUENHOLD_SHA1_CTX* context,
                       unsigned char* output, int step);
int tliToolSHA256Iterate(const unsigned char* data, int length,
                         QUENHOLD_SHA256_CTX* context, unsigned char* output, int step);

/*
 * HMAC (RFC 2104, 64-byte block); a key longer than 64 bytes is replaced by
 * its digest. One-shot = step 1 with the data, then step 3 without data.
 *   1  key or context NULL; output NULL at step 3; data NULL at steps 1, 2
 *   2  keyLength <= 0; data given with length <= 0; unknown step
 * Every step takes the same key.
 */
int tliToolHMAC_SHA1(const unsigned char* data, int length, const unsigned char* key,
                     int keyLength, unsigned char* output);
int tliToolHMAC_SHA1Iterate(const unsigned char* data, int length,
                            QUENHOLD_SHA1_CTX* context, const unsigned char* key,
                            int keyLength, unsigned char* output, int step);
int tliToolHMAC_SHA256(const unsigned char* data, int length, const unsigned char* key,
                       int keyLength, unsigned char* output);
int tliToolHMAC_SHA256Iterate(const unsigned char* data, int length,
                              QUENHOLD_SHA256_CTX* context, const unsigned char* key,
                              int keyLength, unsigned char* output, int step);

/* ---- XOR, padding, byte order ------------------------------------------ */

/* output[i] = a[i] ^ b[i]; output may be a or b. 1 NULL; 2 length <= 0. */
int tliToolXor(const unsigned char* a, const unsigned char* b, int length,
               unsigned char* output);

/*
 * Pads to a multiple of blockSize with `fill` (nothing added when aligned).
 *   1  input or size NULL; 2  length <= 0 or blockSize < 2
 *   4  output NULL or *size < padded length (padded length written back)
 *   0  *size = padded length. output may be input.
 */
int tliToolPad(const unsigned char* input, int length, int blockSize, unsigned char fill,
               unsigned char* output, int* size);

/* tliToolPad with the fill byte = number of bytes added. */
int tliToolPadWithMissingBits(const unsigned char* input, int length, int blockSize,
                              unsigned char* output, int* size);

/* Reverses the byte order; output may be input. 1 NULL; 2 length < 1. */
int tliToolInverseByte(const unsigned char* input, unsigned char* output, int length);

/*
 * Each argument may be NULL. versionText: 28 bytes ("TliTool API Version
 * 1.4.5", zero-filled); version: 0x01040500; notice: 40 bytes; moduleName:
 * 35 bytes. Always 0.
 */
int tliToolGetVersion(char* versionText, uint32_t* version, char* notice, char* moduleName);

/* ---- SHA primitives (FIPS 180) ----------------------------------------- */
/* Init/Update/Final answer 1, or 0 for a NULL argument (NULL data with a
 * nonzero length). The one-shot forms wipe their own context and answer
 * `md`, or NULL when md is NULL. */

int QUENHOLD_SHA1_Init(QUENHOLD_SHA1_CTX* context);
int QUENHOLD_SHA1_Update(QUENHOLD_SHA1_CTX* context, const void* data, size_t length);
int QUENHOLD_SHA1_Final(unsigned char* md, QUENHOLD_SHA1_CTX* context);
unsigned char* QUENHOLD_SHA1(const unsigned char* data, size_t length, unsigned char* md);

int QUENHOLD_SHA256_Init(QUENHOLD_SHA256_CTX* context);
int QUENHOLD_SHA256_Update(QUENHOLD_SHA256_CTX* context, const void* data, size_t length);
int QUENHOLD_SHA256_Final(unsigned char* md, QUENHOLD_SHA256_CTX* context);
unsigned char* QUENHOLD_SHA256(const unsigned char* data, size_t length, unsigned char* md);

#ifdef __cplusplus
}
#endif

#endif /* TLCRYPTOTOOLS_H */
