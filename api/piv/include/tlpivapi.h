/*
 * The PIV middleware API (libtlpivapi): PIV card handles over the
 * card-service layer (libdrxhat), for other applications of the machine.
 *
 * Inputs are byte strings in the BER-TLV forms of the PIV middleware
 * interface; every function returns a PIV status (PIV_OK or one of the
 * numbers below). Any thread may call any function; two threads using one
 * handle share one card-service connection, which runs each call in its own
 * card transaction. Every connection is silent: an operation that needs the
 * PIN answers PIV_SECURITY_CONDITIONS_NOT_SATISFIED until the caller logs in
 * with pivLogIntoCardApplication.
 */
#ifndef TOLVANE_TLPIVAPI_H
#define TOLVANE_TLPIVAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PIV_API __attribute__((visibility("default")))

/* ---- PIV status numbers ------------------------------------------------ */
#define PIV_OK 0
#define PIV_CONNECTION_DESCRIPTION_MALFORMED 1
#define PIV_CONNECTION_FAILURE 2
#define PIV_CONNECTION_LOCKED 3
#define PIV_INVALID_CARD_HANDLE 5
#define PIV_CARD_APPLICATION_NOT_FOUND 6
#define PIV_AUTHENTICATOR_MALFORMED 7
#define PIV_AUTHENTICATION_FAILURE 8
#define PIV_INVALID_OID 9
#define PIV_DATA_OBJECT_NOT_FOUND 10
#define PIV_SECURITY_CONDITIONS_NOT_SATISFIED 11
#define PIV_INVALID_KEY_OR_KEYALG_COMBINATION 13
#define PIV_INPUT_BYTES_MALFORMED 15
#define PIV_INSUFFICIENT_CARD_RESOURCE 16
#define PIV_UNSUPPORTED_CRYPTOGRAPHIC_MECHANISM 19
#define PIV_INSUFFICIENT_BUFFER 20
#define PIV_FAILURE 22

/* ---- connections --------------------------------------------------------- */

/* Connects to the card of the reader the description names and selects the
 * PIV application (A0 00 00 03 08 00 00 10 00). The description is
 * 7F 21 L {two one-byte-tag items}: 81 the reader name, 90 (ignored) in
 * either order; the template is read within its own length, the bytes after
 * it are not looked at. shared non-zero: shared mode, 0: exclusive. Handles
 * count from 1 and are never handed out twice in a process.
 * An empty reader name connects nothing: the readers' multi-string is written
 * over the description and *descriptionLength set to its size (the size alone
 * and PIV_CONNECTION_DESCRIPTION_MALFORMED when the buffer is smaller).
 * PIV_CONNECTION_DESCRIPTION_MALFORMED: null argument, length below 7 or over
 * 65535, malformed template, not two items, no tag 81, unknown reader;
 * PIV_CONNECTION_FAILURE: a refused tag (82-86, 91-93), any other failure of
 * the connection, the silent mode or the selection, or a handle that cannot
 * be recorded (the connection is then closed again);
 * PIV_CONNECTION_LOCKED: the card is held exclusively by another connection. */
PIV_API int pivConnect(uint8_t shared, uint8_t* description, uint32_t* descriptionLength, uint32_t* cardHandle);

/* Closes the connection; the handle is forgotten even when closing fails.
 * PIV_INVALID_CARD_HANDLE, PIV_FAILURE. */
PIV_API int pivDisconnect(uint32_t cardHandle);

/* Selects a card application. PIV_OK only when the template buffer and its
 * length were both given (otherwise the application is selected all the same
 * and the answer is PIV_INSUFFICIENT_BUFFER). PIV_INVALID_CARD_HANDLE;
 * PIV_CARD_APPLICATION_NOT_FOUND (null AID, unknown application);
 * PIV_INSUFFICIENT_BUFFER (template too small); PIV_FAILURE. */
PIV_API int pivSelectCardApplication(uint32_t cardHandle, const uint8_t* aid, uint32_t aidLength,
                                     uint8_t* applicationTemplate, uint32_t* templateLength);

/* Logs in with each template 67 L {81 PIN, 83 80} of the authenticator in
 * turn (PIN 1 of the card-service layer). The whole authenticator is parsed
 * before any PIN goes to the card. Length 0: PIV_OK, nothing done.
 * PIV_INVALID_CARD_HANDLE; PIV_AUTHENTICATOR_MALFORMED (null authenticator,
 * length over 65535, malformed template, empty PIN, key reference not one
 * byte); PIV_AUTHENTICATION_FAILURE (key reference other than 80, PIN
 * refused or blocked: the templates before it stay logged in); PIV_FAILURE. */
PIV_API int pivLogIntoCardApplication(uint32_t cardHandle, const uint8_t* authenticator, uint32_t length);

/* Logs PIN 1 out. PIV_INVALID_CARD_HANDLE, PIV_FAILURE. */
PIV_API int pivLogoutOfCardApplication(uint32_t cardHandle);

/* ---- data objects, cryptography, keys ----------------------------------- */

/* Reads the data object named by its OID in dotted text (oidLength bytes, no
 * terminator). Without a buffer, or with one smaller than the object, the
 * object's length is written and the answer is PIV_INSUFFICIENT_BUFFER: a
 * size query that has no effect on the card. PIV_INVALID_CARD_HANDLE;
 * PIV_INVALID_OID (null or unknown OID); PIV_INSUFFICIENT_BUFFER (also a null
 * length pointer); PIV_DATA_OBJECT_NOT_FOUND;
 * PIV_SECURITY_CONDITIONS_NOT_SATISFIED; PIV_FAILURE. */
PIV_API int pivGetData(uint32_t cardHandle, const char* oid, uint32_t oidLength, uint8_t* data, uint32_t* dataLength);

/* Replaces the data object's content. PIV_INVALID_CARD_HANDLE;
 * PIV_INVALID_OID; PIV_DATA_OBJECT_NOT_FOUND;
 * PIV_SECURITY_CONDITIONS_NOT_SATISFIED; PIV_INSUFFICIENT_CARD_RESOURCE;
 * PIV_FAILURE. */
PIV_API int pivPutData(uint32_t cardHandle, const char* oid, uint32_t oidLength, const uint8_t* data,
                       uint32_t dataLength);

/* One GENERAL AUTHENTICATE with the key: the input is the command data, the
 * output the card's whole answer template.
 * Size query: without an output buffer the operation runs on the card all
 * the same (into a buffer of the library's own, dropped) and the result's
 * length is written; PIV_OK with a length pointer, PIV_INSUFFICIENT_BUFFER
 * without. No call ever runs the operation twice: a caller who wants the
 * result passes a buffer large enough for it.
 * With a buffer: PIV_INSUFFICIENT_BUFFER, before the card is touched, when
 * no length pointer is given; after the operation, when the result is longer
 * than the buffer (the needed length written).
 * PIV_INVALID_CARD_HANDLE; PIV_INPUT_BYTES_MALFORMED (null input);
 * PIV_INVALID_KEY_OR_KEYALG_COMBINATION; PIV_SECURITY_CONDITIONS_NOT_SATISFIED;
 * PIV_INSUFFICIENT_CARD_RESOURCE; PIV_FAILURE. */
PIV_API int pivCrypt(uint32_t cardHandle, uint8_t algorithm, uint8_t keyReference, const uint8_t* input,
                     uint32_t inputLength, uint8_t* output, uint32_t* outputLength);

/* Generates a key pair on the card for key reference 9A, 9C, 9D or 9E with
 * algorithm 00, 05, 06 or 07 and returns the public key as the card-service
 * layer delivers it. Size query: without a buffer the key pair is generated
 * all the same, its public key's length written and the answer is
 * PIV_INSUFFICIENT_BUFFER. PIV_INSUFFICIENT_BUFFER also without a length
 * pointer or when the key did not fit (the length written).
 * PIV_INVALID_CARD_HANDLE; PIV_INVALID_KEY_OR_KEYALG_COMBINATION (other key
 * reference, algorithm 0x0E-0x13); PIV_UNSUPPORTED_CRYPTOGRAPHIC_MECHANISM
 * (other algorithms); PIV_SECURITY_CONDITIONS_NOT_SATISFIED;
 * PIV_INSUFFICIENT_CARD_RESOURCE; PIV_FAILURE. */
PIV_API int pivGenerateKeyPair(uint32_t cardHandle, uint8_t keyReference, uint8_t algorithm, uint8_t* publicKey,
                               uint32_t* publicKeyLength);

#ifdef __cplusplus
}
#endif

#endif /* TOLVANE_TLPIVAPI_H */
