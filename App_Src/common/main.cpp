// Entry point of NUVA-2900P: brings the services up in their fixed order,
// blocks until the UI system's quit flag is set (or SIGTERM / SIGINT asks the
// unit to stop), and takes them down again in roughly the reverse order.
// Runs on the main thread, which touches no shared state while it waits.
// Each service is inserted at its place below; the "-- later:" lines mark
// the places of services that are not part of the program yet.
#include "config.h"
#include "mx_link.h"
#include "sound.h"
#include "ui_resource.h"
#include "ui_system.h"
#include "update_window.h"
#include "platform.h"
#include "secrets.h"
#include "screens/idle_window.h"
#include "settings/logo_download.h"
#include "settings/settings_screens.h"
#include "settings/touch_calibration.h"
#include "serial.h"
#include "startup.h"
#include "sys_thread.h"
#include "sys_util.h"
#include "util.h"
#include "orva_dukpt_cli.h"

#include <unistd.h>

#include <cstdio>

namespace {

// Application body: creates the screens and the locks, opens the POS link,
// seeds the generator, sets the lamps, checks the key files, shows the idle
// screen and runs until the quit flag; then shuts the body down.
void RunApplication() {
    // 1. Screens, in this order (each creates its window and loads its images):
    UPDATE_CreateWindow();  // shows the start-up picture at once
    //    -- later: UPDATE_Run (installer) and the download preparation; its
    //              last steps are here until it exists: the card-module link
    //              with "MXSerialThread", and the introduction to the module
    //              (waits while the module is silent).
    if (MX_Open() == 0) MX_Introduce();
    //    Settings screens (information, volume, rotation, detailed, line,
    //    additional), the start-up touch check (safe mode), the calibration
    //    and the upgrade menu.
    g_CfgHooks.showCalibration = [] { TSCALI_ShowWindow(1); };
    g_CfgHooks.showUpgrade = [] { LogoDown_ShowWindow(1); };
    CFG_CreateWindows();
    SafeMode_Check();
    LogoDown_CreateWindow();
    g_IdleHooks.isSafeMode = SafeMode_IsOn;
    g_IdleHooks.takeLogoReplaced = LogoDown_TakeLogoReplaced;
    g_IdleHooks.showSettings = [] { CFG_ShowWindow(1); };
    //    -- later: MSG_Window, PIN_Window, CFG_Window, AD_Window + video codecs,
    //              NUM_Window, CFG_SETVOL_Window, CFG_Rotation_Window,
    //              CFG_DETAIL1_Window, CFG_COMM_Window, SIGN_Window,
    //              start-up touch-calibration check, TSCALI_Window, DNL_Window,
    //              IDLE_Window, SEL_Window, BtnSel_Window, LogoDown_Window

    // 2. Key, screen and link locks, before any thread runs a command.
    APP_CreateLocks();

    // 3. POS port and "SerialThread" (a failed open is not fatal: the unit
    //    then runs without a POS link).
    PortOpen();

    // 4. Random generator from the current tick count (sleeps up to 2 s).
    RANMAR_Init(SYS_GetTicks());

    // 5. Lamp 2 on, lamps 3, 4 and 5 off.
    LED_Select(1);

    // 6. -- later: if SN.TXT exists and the public-key check reports 1, the
    //       key-file integrity step under g_pKeyMutex
    // 7. -- later: load the key-download information file
    // 8. -- later: show the idle screen (IDLE_ShowWindow(1))

    // 9. Block until the quit flag is set.
    UI_System__Run();

    // 10. Shutdown of the body:
    MX_Close();   // stop reading, close the card-module port
    PortClose();  // stop "SerialThread", wait 1000 ms, close the port
    //    -- later: destroy the screens (download, touch calibration, video
    //              player, signature, detail settings, volume, advertisement,
    //              number entry, service password, message, button selection,
    //              idle, update, settings main)
    LogoDown_DestroyWindow();
    TSCALI_DestroyWindow();
    CFG_DestroyWindows();
    UPDATE_DestroyWindow();
    for (int lamp = 2; lamp <= 5; ++lamp) LED_Set(lamp, 0);
}

}  // namespace

int main() {
    SYS_GetTicks();  // the tick counter starts here
    SYS_InstallQuitSignals();

    // 1. Devices: /dev/kvlio, /dev/buzzer, the two text converters.
    SYS_DeviceStart();
    // 2. Configuration files.
    Config_LoadAll();
    //    The DUKPT export secret and pre-shared key are settings of their own
    //    file, readable by the program only; without them the DUKPT functions
    //    that need them refuse to work (never an all-zero key).
    if (int rc = ORVA_DUKPT_Load_Settings(PLAT_MapPath("/kvlpro/ORva/dukpt.conf").c_str()); rc != 0)
        std::printf("DUKPT settings not loaded (%d)\n", rc);
    //    The program's own keys and service codes (signature and PIN-pad
    //    master keys, cash IC PIN field mask, service codes): one protected
    //    file; a missing value disables only what needs it.
    Secrets_Load();
    // 3. The module-reader flag the dispatchers and the idle screen consult.
    g_nUseModuleRF = g_Config.useRF;
    // 4. Resource (skin) file.
    RES_LoadFile(g_Config.winSkin);
    // 5. UI system (start-up goes on whatever it returns).
    UI_System__Init();
    // 6. "SoundThread".
    Sound_StartThread();
    // 7. Working directory "/" of the unit.
    if (::chdir(PLAT_MapPath("/").c_str()) != 0) std::perror("chdir");
    // 8. -- later: "MainProcThread" (transaction controller), started and running
    // 9. The application body, until the quit flag is set.
    RunApplication();

    // Stop sequence.
    // 1. -- later: stop "MainProcThread" (SYS_ThreadDestroy)
    // 2. "SoundThread".
    Sound_StopThread();
    // 3. Screen, link and key locks: no thread that uses them is left.
    APP_DestroyLocks();
    // 4. UI system: the UI thread, audio, fonts, the graphics library.
    UI_System__UnInit();
    // 5. Devices.
    SYS_DeviceStop();
    std::fflush(stdout);
    return 0;
}
