// The three process-wide locks of the start sequence (see startup.h). Created
// and destroyed by the entry point on the main thread; used by "SerialThread",
// the UI thread and the key-file code.
#include "startup.h"

SYS_Lock* g_pKeyMutex = nullptr;
SYS_Lock* g_pScreenMutex = nullptr;
SYS_Lock* g_pLinkMutex = nullptr;

void APP_CreateLocks() {
    g_pKeyMutex = SYS_LockCreate();
    g_pScreenMutex = SYS_LockCreate();
    g_pLinkMutex = SYS_LockCreate();
}

void APP_DestroyLocks() {
    SYS_LockDestroy(g_pScreenMutex);
    g_pScreenMutex = nullptr;
    SYS_LockDestroy(g_pLinkMutex);
    g_pLinkMutex = nullptr;
    SYS_LockDestroy(g_pKeyMutex);
    g_pKeyMutex = nullptr;
}
