/* RSA private-key material: the components of a key blob body laid one
 * after the other, split into components and joined again.
 *
 * Material for a key of B bits, in this order: modulus (B/8 bytes), prime 1,
 * prime 2, exponent 1 (d mod (p-1)), exponent 2 (d mod (q-1)), coefficient
 * (q^-1 mod p) (B/16 bytes each), then the private exponent, all remaining
 * bytes (B/8 for complete material: 9 * B/16 bytes in all). No header. Byte
 * order is left as the material holds it (least significant byte first in
 * key blobs); callers reverse where a card wants big-endian numbers.
 *
 * Every working copy of key material is wiped before it is freed.
 */
#ifndef TOLVANE_TLKEYBLOB_H
#define TOLVANE_TLKEYBLOB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TLKEYBLOB_API __attribute__((visibility("default")))

/* Results. */
#define TLKEYBLOB_OK 0
#define TLKEYBLOB_BAD_ARGUMENT 1001
#define TLKEYBLOB_NO_MEMORY 1002
#define TLKEYBLOB_TOO_SMALL 1004

/* One component: its bytes and their number. */
typedef struct TLKEYBLOB_PART {
  uint8_t* data;
  uint32_t length;
} TLKEYBLOB_PART;

/* The seven components, in this order. */
typedef struct TLKEYBLOB_PARTS {
  TLKEYBLOB_PART prime1;
  TLKEYBLOB_PART prime2;
  TLKEYBLOB_PART coefficient;
  TLKEYBLOB_PART exponent1;
  TLKEYBLOB_PART exponent2;
  TLKEYBLOB_PART modulus;
  TLKEYBLOB_PART privateExponent;
} TLKEYBLOB_PARTS;

/* Splits material of materialSize bytes for a key of bits bits. For each
 * component a null data pointer means it is not wanted; a given pointer's
 * length is its buffer's room on entry. Every component's length is set to
 * its size (the private exponent's is materialSize - 7 * bits/16).
 * 0; 1001 for a null material or record, a size of 0, or material shorter
 * than 7 * bits/16 bytes (nothing written then); 1002 no memory; 1004 when a
 * given buffer is smaller than its component: the components before it in
 * material order are filled and their lengths set. */
TLKEYBLOB_API int BlobToPrivateKey(uint32_t bits, const uint8_t* material, uint32_t materialSize,
                                   TLKEYBLOB_PARTS* parts);

/* Joins the components as material: modulus, prime 1, prime 2, exponent 1,
 * exponent 2, coefficient, private exponent, each with its record length.
 * bits is not used. A null output writes the sum of the seven lengths to
 * *size, 0. With an output every data pointer must be set (else 1001); a
 * sum above *size gives 1004 and nothing is written; else the whole *size
 * bytes are written, zeros after the components, 0. 1001 also for a null
 * record or size, 1002 no memory. */
TLKEYBLOB_API int PrivateKeyToBlob(uint32_t bits, const TLKEYBLOB_PARTS* parts, uint8_t* material,
                                   uint32_t* size);

#ifdef __cplusplus
}
#endif

#endif /* TOLVANE_TLKEYBLOB_H */
