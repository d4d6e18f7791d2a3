/* Trace log: lines for named modules written to log files and standard
 * error, as the configuration file "morvatrace.cfg" says (looked for in the
 * current directory, then in the system configuration folder, /etc by
 * default). The file is read again when it changed, at most once per reload
 * period (RELOADPERIOD, 60 minutes by default).
 *
 * Levels (bits): 1 error, 2 info, 4 debug, 8 function begin, 16 function
 * end, 32 process info (a line of exactly 32 has no prefix). A line is
 * written when every bit of its level is in its module's mask.
 *
 * Line:  <time>|<module>|PID=<pid>|TID=<tid>|<tag>|<message>
 * Each log file is held under an fcntl write lock by one process; another
 * process writes to "<pid>-<file name>" in the same folder. Files roll to
 * ".1" ... ".<backups>" when they pass their size limit.
 *
 * Every function serialises on one process-wide mutex, and none reports a
 * failure. */
#ifndef TLLOG_H
#define TLLOG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TL_LOG_API __attribute__((visibility("default")))

#define TLLOG_ERROR 0x01u
#define TLLOG_INFO 0x02u
#define TLLOG_DEBUG 0x04u
#define TLLOG_FUNCBEG 0x08u
#define TLLOG_FUNCEND 0x10u
#define TLLOG_PROCINFO 0x20u

/* One line for the module (NULL: the current module). A module that is not
 * configured writes through DEFAULT when ENABLETRACES=ON, else nothing. */
TL_LOG_API void tllogLog(const char* module, uint32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/* One line for the current module. */
TL_LOG_API void tllogTrace(uint32_t level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

/* A line, then a dump of the data (to the module's file only): rows of 20
 * bytes, "%04d " offset, hex in groups of two bytes, " [" characters "]".
 * The data field of a VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER or
 * PUT KEY command is shown as "**". Nothing at all for NULL data or
 * length 0. */
TL_LOG_API void tllogLogBin(const char* module, uint32_t level, const void* data, size_t length,
                            const char* format, ...) __attribute__((format(printf, 5, 6)));
TL_LOG_API void tllogTraceBin(uint32_t level, const void* data, size_t length,
                              const char* format, ...) __attribute__((format(printf, 4, 5)));

/* The process's current module name (upper-cased, cut to 33 characters). */
TL_LOG_API void tllogSetModuleName(const char* name);

/* Time stamp form: 0 none, 1 local "Mmm dd hh:mm:ss:mmm" (default),
 * 2 "<seconds since the epoch>.<milliseconds>"; other values are ignored. */
TL_LOG_API void tllogSetDate(int form);

/* The current module's output: bit 0 its file, bit 1 standard error. */
TL_LOG_API void tllogSetOutput(int selector);

/* Moves the current module, when it has a log file, to another file. */
TL_LOG_API void tllogSetFile(const char* path);

/* Drops the module until the configuration is read again; its file is
 * closed when no other module uses it. */
TL_LOG_API void tllogClose(const char* module);

#ifdef __cplusplus
}
#endif

#endif /* TLLOG_H */
