/* The card-edge identifier libtljscrfs: the chooser module that tells the
 * card-service layer which card edge a card carries, so that the layer binds
 * the card module named for that edge. It exports exactly these two entry
 * points; the layer resolves them by name. */
#ifndef TLJSCRFS_H
#define TLJSCRFS_H

#include <stdint.h>

#include "drxcard.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Card edges (the chooser interface). */
#define TLJSCRFS_EDGE_V1 0u  /* the Open Platform applet family: Dll_Name */
#define TLJSCRFS_EDGE_V2 1u  /* GSC-IS v2: Dll_Name_1 */
#define TLJSCRFS_EDGE_PIV 2u /* NIST PIV card application: Dll_Name_2 */

/* Tells the card edge of the context's card: from the cache daemon, the
 * per-card registry values, else by probing the card's applets; the result is
 * recorded in the cache and the registry for every process.
 *   dropCache nonzero: the card's card-data and login-data items are dropped
 *     before looking.
 *   forceProbe nonzero: when the cache holds no edge, the card's registry
 *     record is deleted and the card probed.
 *   edge: receives 0, 1 or 2; meaningless on a nonzero result.
 *   unused1, unused2: passed as 0 by the card-service layer, ignored.
 * Results: 0; DRXCARD_BADPARAM for a null edge pointer; DRXCARD_NOSN when
 * the card identifier cannot be read; DRXCARD_UNKNOWN_ERROR for a card none
 * of whose configured card managers answers, or whose access-control applet
 * cannot be found; DRXCARD_NOTSUPPORTED when the capability container cannot
 * be read (unmapped status word). */
DRXCARD_EXPORT int32_t DRXCARDCardEdgeIdentifier(PDRXCARDContext ctx, int32_t dropCache, int32_t forceProbe,
                                                 uint32_t* edge, uint32_t unused1, uint32_t unused2);

/* Closes this module's connection to the cache daemon; always 0. */
DRXCARD_EXPORT int32_t DRXCARDCacheEnd(void);

#ifdef __cplusplus
}
#endif

#endif
