// TEMPORARY: no-op message screen until "MSG_Window" joins the program; the
// real operations replace these weak ones as soon as they are linked in.
#include "screens/msg_window.h"

__attribute__((weak)) void MSG_ShowText(int, const char*, const char*, const char*, const char*, const char*,
                                        const char*) {}
__attribute__((weak)) void MSG_ShowLines(const char*, const char*, const char*, const char*, const char*,
                                         const char*) {}
__attribute__((weak)) void MSG_ShowLinesHighlight(const char*, const char*, const char*, const char*,
                                                  const char*, const char*) {}
__attribute__((weak)) void MSG_Refresh() {}
__attribute__((weak)) void MSG_Hide() {}
