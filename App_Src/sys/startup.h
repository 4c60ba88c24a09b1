// Start-up services shared by the entry point and the flows: the three
// process-wide locks that the entry point creates before the POS link runs
// its first command and destroys after every thread that uses them ended.
//   key lock:    around key-file work (card-data keys and key files)
//   screen lock: around the key files, against screen changes
//   link lock:   guards the pending five-second reply timer of the POS link
// Plain non-recursive mutexes; no code holds two of them.
#pragma once

#include "sys_thread.h"

extern SYS_Lock* g_pKeyMutex;
extern SYS_Lock* g_pScreenMutex;
extern SYS_Lock* g_pLinkMutex;

// Creates the three locks (main thread, application body step 2).
void APP_CreateLocks();

// Destroys the screen, link and key locks (stop sequence step 3).
void APP_DestroyLocks();
