// The reader monitor's DRXH* calls, which the link-time fake does not
// script: the dialog tests never start the monitor thread.
#include "drxhat.h"

DRXH_API int32_t DRXHGetReadersList(char*, uint32_t*) { return DRXH_ERROR; }
DRXH_API int32_t DRXHGetReadersCount(uint32_t*) { return DRXH_ERROR; }
DRXH_API int32_t DRXHInitMonitor(int32_t*) { return DRXH_ERROR; }
DRXH_API int32_t DRXHCancelMonitor(int32_t) { return DRXH_OK; }
DRXH_API int32_t DRXHEndMonitor(int32_t) { return DRXH_OK; }
DRXH_API int32_t DRXHMonitorReaders(int32_t, int32_t, DRXH_READERSTATE*, int32_t) { return DRXH_ERROR; }
