/*
 * Stand-in for the outside message library libtlerrmes: the card-service
 * layer asks it to show the message of a layer code and whether the user
 * wants to try again. This stand-in shows the message through pinentry, as
 * a confirm dialog ("Try again", "Cancel"): the desktop's pinentry when the
 * process has a display (DISPLAY, WAYLAND_DISPLAY), else pinentry-curses on
 * the process's terminal (standard input or error); with neither, or when
 * the dialog cannot run, the answer is 0. Scripted answers replace the
 * dialog: the REG_SZ value "Answers" under HKEY_LOCAL_MACHINE\SOFTWARE\
 * Marrowby\Tolvane\ErrMes, a comma-separated list of 1 (try again) and 0
 * (cancel) taken in order by the process's calls; past its end the answer
 * is 0.
 */
#ifndef TOLVANE_TLERRMES_H
#define TOLVANE_TLERRMES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the user wants to try again, else 0. The layer passes (code, 0, 1,
 * 1, 1); the four words are not looked at. */
__attribute__((visibility("default"))) int32_t TLErrMesDisplayEx(int32_t code, int32_t parent, int32_t buttons,
                                                                 int32_t icon, int32_t flags);

#ifdef __cplusplus
}
#endif

#endif /* TOLVANE_TLERRMES_H */
