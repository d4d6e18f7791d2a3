/* Tag/value buffers: GSC-IS tag/value pairs and one-byte-tag BER-TLV.
 *
 * Pair form. A T-buffer is a 2-byte little-endian count of the bytes that
 * follow, then one entry per item: the tag (tag length bytes) and the value's
 * length field, one byte below 255, else 0xFF and the length as 2 bytes
 * little-endian. A V-buffer is a 2-byte little-endian count, then the values
 * back to back in entry order. Lengths passed beside the buffers are whole
 * buffer lengths, the 2-byte header included. A pair is consistent when each
 * length equals its header + 2 and the listed lengths add up to V length - 2.
 *
 * BER-TLV form. Entries back to back, no header: a one-byte tag, a BER length
 * (one byte below 0x80, else 0x80 + n and n bytes big-endian) and the value.
 * Lengths of 128 or more are written as 0x82 and two bytes big-endian.
 *
 * All lengths are 16-bit; nothing here allocates or keeps state, so distinct
 * buffers may be used from any thread at once. Every read of an input buffer
 * is bounded by the length passed with it.
 *
 * Unchecked legacy forms. TLFMTGetValueLength, TLFMTBERTLVGetValueLength,
 * TLFMTGetBuffer and TLFMTBERTLVGetBuffer take no input length or no output
 * room: their callers must know the buffer holds the length field, and that
 * the output holds the whole value (ask for the length first with a null
 * output). Code that handles data from a card, the cache daemon or a file
 * uses the checked forms instead: TLFMTGetValueLengthEx,
 * TLFMTBERTLVGetValueLengthEx, TLFMTGetBufferEx, TLFMTBERTLVGetBufferEx and
 * TLFMTAppendBufferEx.
 */
#ifndef TOLVANE_TLFMT_H
#define TOLVANE_TLFMT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TLFMT_API __attribute__((visibility("default")))

/* Results. */
#define TLFMT_OK 0
#define TLFMT_TAG_ABSENT 1      /* also: absent when removing in mode 1 */
#define TLFMT_BAD_ARGUMENT 2    /* null argument, header or length sum that
                                   does not agree, BER-TLV that does not parse,
                                   a result longer than 65535 bytes */
#define TLFMT_TOO_SMALL 3       /* output or capacity too small; the needed
                                   size is written back */
#define TLFMT_INCONSISTENT 4    /* an entry or value beyond the given length */

/* Append modes. Any mode other than 0 and 1 removes and answers 0 when the
 * tag is absent. */
#define TLFMT_MODE_WRITE 0  /* add, or replace an entry of the same tag */
#define TLFMT_MODE_REMOVE 1 /* remove; 1 when the tag is absent */

/* The result's name ("TLFMT_OK", ...), or "TLFMT_UNKNOWN". */
TLFMT_API const char* TLFMTResultName(int result);

/* ---- Pair functions (T-buffer and V-buffer) ---------------------------- */

/* Do nothing; 0. Kept for callers that bracket their use of a pair. */
TLFMT_API int TLFMTInitBuffer(uint8_t* tBuffer, uint8_t* vBuffer);
TLFMT_API int TLFMTFreeBuffer(uint8_t* tBuffer, uint8_t* vBuffer);

/* The value length held by the length field at offset, its size (1, or 3
 * for 0xFF + 2 bytes) in *fieldSize. Unchecked: the caller knows the field
 * lies inside the buffer. */
TLFMT_API uint16_t TLFMTGetValueLength(const uint8_t* buffer, uint16_t offset, uint16_t* fieldSize);

/* Checked form: 0 with *valueLength and *fieldSize (either may be null);
 * 2 for a null buffer; 4 when the field does not lie inside length bytes. */
TLFMT_API int TLFMTGetValueLengthEx(const uint8_t* buffer, uint16_t length, uint16_t offset,
                                    uint16_t* valueLength, uint16_t* fieldSize);

/* *present = 1 when an entry carries the tag, else 0; answers 0 (2 for a
 * null argument). A search that meets a truncated entry stops there. */
TLFMT_API int TLFMTIsTagPresent(const uint8_t* tag, uint16_t tagLength, const uint8_t* tBuffer,
                                uint16_t tLength, int* present);

/* Writes newTag over the tag of the first entry carrying tag. 0; 1 absent;
 * 2 for a null argument or a new tag of another length. */
TLFMT_API int TLFMTChangeTag(const uint8_t* tag, uint16_t tagLength, const uint8_t* newTag,
                             uint16_t newTagLength, uint8_t* tBuffer, uint16_t tLength);

/* 1 found: the entry's offset in the T-buffer, its value's offset in the
 * V-buffer (header counted), the value length and the field size. 0 absent:
 * the entry offset is the end of the entries and the value offset the end of
 * the values; when the search met an entry cut short by tLength, the entry
 * offset written lies past tLength. Null outputs are skipped. */
TLFMT_API int TLFMTDoesTagAlreadyExist(const uint8_t* tag, uint16_t tagLength, const uint8_t* tBuffer,
                                       uint16_t tLength, uint16_t* entryOffset, uint16_t* valueOffset,
                                       uint16_t* valueLength, uint16_t* fieldSize);

/* 0 found with the value's offset in the V-buffer (header counted) and its
 * length; 1 absent; 2 null argument; 4 an entry cut short by tLength. */
TLFMT_API int TLFMTGetValueInfo(const uint8_t* tag, uint16_t tagLength, const uint8_t* tBuffer,
                                uint16_t tLength, uint16_t* valueOffset, uint16_t* valueLength);

/* Copies the tag's value to value (when not null) and writes its length.
 * 0; 1 absent; 2 null argument; 4 the search ran past tLength or the value
 * lies past vLength. Unchecked output: value must hold the whole value. */
TLFMT_API int TLFMTGetBuffer(const uint8_t* tag, uint16_t tagLength, uint8_t* value, uint16_t* valueLength,
                             const uint8_t* tBuffer, uint16_t tLength, const uint8_t* vBuffer,
                             uint16_t vLength);

/* Checked form. *valueLength is the room of value on entry and the value's
 * length on return. A null value asks for the length (0). Room too small:
 * 3 with the needed length, nothing copied. Other results as above. */
TLFMT_API int TLFMTGetBufferEx(const uint8_t* tag, uint16_t tagLength, uint8_t* value, uint16_t* valueLength,
                               const uint8_t* tBuffer, uint16_t tLength, const uint8_t* vBuffer,
                               uint16_t vLength);

/* The sum of the value lengths listed in the T-buffer, 65535 at most. The
 * walk stops at an entry cut short by tLength. */
TLFMT_API uint16_t TLFMTComputeValueBufferLength(const uint8_t* tBuffer, uint16_t tLength, uint16_t tagLength);

/* Cuts one entry (entrySize = tag length + field size bytes at entryOffset)
 * out of the T-buffer and its value (valueLength bytes at valueOffset) out of
 * the V-buffer, rewriting both headers and lengths. 0; 2 null argument; 4
 * when the entry or the value does not lie inside its buffer's body. The
 * first argument is not used. */
TLFMT_API int TLFMTDeleteBuffer(const uint8_t* tag, uint16_t entryOffset, uint16_t entrySize,
                                uint16_t valueLength, uint16_t valueOffset, uint8_t* tBuffer,
                                uint16_t* tLength, uint8_t* vBuffer, uint16_t* vLength);

/* Adds, replaces or removes the tag's item (see TLFMT_MODE_*).
 * A null T-buffer or V-buffer: nothing done, 0. A length of 0 starts a new
 * buffer. Each length must equal its header + 2 and the listed lengths must
 * add up to V length - 2, else 2; an entry cut short gives 4. A present item
 * is cut out first (its old T and V offsets go to the offset outputs); mode
 * 0 then appends the entry and value at the ends of both buffers (a replaced
 * item moves last) and writes the new item's offsets when it was absent.
 * Removing: 1 (mode 1) or 0 (other modes) when absent, 0 when removed.
 * 2 also for a null value with a non-zero length in mode 0, and for a buffer
 * that would grow past 65535 bytes.
 *
 * No capacity is passed: the call writes at most tag length + 3 bytes past
 * the T length and value length bytes past the V length (2 more for each
 * new buffer), the room its callers must leave. Outside data: use
 * TLFMTAppendBufferEx. */
TLFMT_API int TLFMTAppendBuffer(const uint8_t* tag, uint16_t tagLength, const uint8_t* value,
                                uint16_t valueLength, uint8_t* tBuffer, uint16_t* tLength, uint8_t* vBuffer,
                                uint16_t* vLength, uint16_t* entryOffset, uint16_t* valueOffset, int mode);

/* Checked form with each buffer's capacity. Before anything changes, in
 * every mode (after a tag absent in mode 1 has answered 1): the T length the item's entry needs (T length - old field size
 * + new field size for a present tag, T length + tag length + new field size
 * for an absent one) and the V length its value needs (V length - old value
 * length + value length) must fit their capacities, else 3 with the needed
 * length written into that length and nothing changed. */
TLFMT_API int TLFMTAppendBufferEx(const uint8_t* tag, uint16_t tagLength, const uint8_t* value,
                                  uint16_t valueLength, uint8_t* tBuffer, uint16_t* tLength,
                                  uint16_t tCapacity, uint8_t* vBuffer, uint16_t* vLength, uint16_t vCapacity,
                                  uint16_t* entryOffset, uint16_t* valueOffset, int mode);

/* ---- BER-TLV functions (one-byte tags) --------------------------------- */

/* The BER length at offset (the low 16 bits) and its field size (1, or
 * n + 1). Unchecked: the caller knows the whole field lies in the buffer. */
TLFMT_API uint16_t TLFMTBERTLVGetValueLength(const uint8_t* buffer, uint16_t offset, uint16_t* fieldSize);

/* Checked form: 0 with the length and field size (either output may be
 * null); 2 for a null buffer; 4 when the field does not lie inside length
 * bytes or its value does not fit 16 bits. */
TLFMT_API int TLFMTBERTLVGetValueLengthEx(const uint8_t* buffer, uint16_t length, uint16_t offset,
                                          uint16_t* valueLength, uint16_t* fieldSize);

/* 0 when the entries end exactly at length (an empty buffer included); 4 when
 * an entry runs past it; 2 for a null buffer with a non-zero length. */
TLFMT_API int TLFMTBERTLVCheckBufferLength(const uint8_t* buffer, uint16_t length);

/* 1 found with the entry's offset, its value's offset and length and the
 * length field's size; 0 absent, outputs untouched. The search stops at an
 * entry that runs past length. Null outputs are skipped. */
TLFMT_API int TLFMTBERTLVDoesTagAlreadyExist(uint8_t tag, const uint8_t* buffer, uint16_t length,
                                             uint16_t* entryOffset, uint16_t* valueOffset,
                                             uint16_t* valueLength, uint16_t* fieldSize);

/* 0 found with the value's offset and length; 1 absent; 2 null buffer or a
 * buffer that does not parse exactly. */
TLFMT_API int TLFMTBERTLVGetValueInfo(uint8_t tag, const uint8_t* buffer, uint16_t length,
                                      uint16_t* valueOffset, uint16_t* valueLength);

/* 0 with *present 1 when an entry has the tag, else 0; 2 for a null buffer
 * or flag or a buffer that does not parse exactly. */
TLFMT_API int TLFMTBERTLVIsTagPresent(uint8_t tag, const uint8_t* buffer, uint16_t length, int* present);

/* Copies the tag's value to value (when not null) and writes its length.
 * 0; 1 absent; 2 null buffer or length output, or a buffer that does not
 * parse exactly; 4 a value past length. Unchecked output: value must hold
 * the whole value, whatever *valueLength held on entry. */
TLFMT_API int TLFMTBERTLVGetBuffer(uint8_t tag, uint8_t* value, uint16_t* valueLength, const uint8_t* buffer,
                                   uint16_t length);

/* Checked form. *valueLength is the room of value on entry and the value's
 * length on return; a null value asks for the length. Room too small: 3 with
 * the needed length, nothing copied. */
TLFMT_API int TLFMTBERTLVGetBufferEx(uint8_t tag, uint8_t* value, uint16_t* valueLength, const uint8_t* buffer,
                                     uint16_t length);

/* The entries' tags in order. A null tags output writes the number of
 * entries to *count, 0. With an output: *count below the number of entries
 * gets the number and 3; else the tags are written and *count set, 0. 2 for
 * a null buffer or count or a buffer that does not parse exactly. */
TLFMT_API int TLFMTBERTLVGetTagList(uint8_t* tags, uint16_t* count, const uint8_t* buffer, uint16_t length);

/* Adds, replaces (in place) or removes one entry in a buffer of capacity
 * bytes whose used length is *length (see TLFMT_MODE_*). A null buffer:
 * nothing, 0. 2 for a buffer that does not parse exactly, for a null value
 * with a non-zero length in mode 0 or a result longer than 65535 bytes; 1
 * absent in mode 1. The length the result needs must fit capacity, else 3
 * with the needed length in *length and nothing changed (this check also runs
 * for removals). Mode 0 writes the entry's offset to *entryOffset when asked. */
TLFMT_API int TLFMTBERTLVAppendBuffer(uint8_t tag, const uint8_t* value, uint16_t valueLength, uint8_t* buffer,
                                      uint16_t* length, uint16_t capacity, uint16_t* entryOffset, int mode);

/* Turns a pair with one-byte tags into BER-TLV. 2 for a null T-buffer,
 * V-buffer or length, for listed lengths that do not add up to V length - 2
 * or a result longer than 65535 bytes; 4 for a T entry cut short. A null
 * output writes the size to *outLength, 0; *outLength below the size: the
 * size and 3; else the entries are written and *outLength set, 0. */
TLFMT_API int TLFMTBERTLVMergeBuffer(const uint8_t* tBuffer, uint16_t tLength, const uint8_t* vBuffer,
                                     uint16_t vLength, uint8_t* out, uint16_t* outLength);

/* Turns BER-TLV into a pair with one-byte tags. 2 for a null input or length
 * output or input that does not parse exactly. The sizes both buffers need
 * are always written to *tLength and *vLength. A given buffer whose length
 * was below its size: 3. Each given buffer is filled (header included); with
 * neither, 0 answers the sizes. */
TLFMT_API int TLFMTBERTLVSplitBuffer(const uint8_t* ber, uint16_t length, uint8_t* tBuffer, uint16_t* tLength,
                                     uint8_t* vBuffer, uint16_t* vLength);

#ifdef __cplusplus
}
#endif

#endif /* TOLVANE_TLFMT_H */
