// Entry point of NUVA-2900P: brings the services up in their fixed order,
// blocks until the UI system's quit flag is set (or SIGTERM / SIGINT asks the
// unit to stop), and takes them down again in roughly the reverse order.
// Runs on the main thread, which touches no shared state while it waits.
// Each service is inserted at its place below; the "-- later:" lines mark
// the places of services that are not part of the program yet.
#include "ads/ad_window.h"
#include "config.h"
#include "ui_window.h"
#include "mx_link.h"
#include "sound.h"
#include "ui_resource.h"
#include "ui_system.h"
#include "update/dnl_window.h"
#include "update/update_window.h"
#include "card/dialog_answers.h"
#include "screens/btnsel_window.h"
#include "screens/idle_window.h"
#include "screens/msg_window.h"
#include "screens/sel_window.h"
#include "card/sign_transfer.h"
#include "screens/num_window.h"
#include "screens/pin_window.h"
#include "screens/sign_window.h"
#include "card/card_keys.h"
#include "card/credit.h"
#include "card/main_proc.h"
#include "card/tms.h"
#include "serial_recv.h"
#include "platform.h"
#include "secrets.h"
#include "settings/logo_download.h"
#include "settings/settings_screens.h"
#include "settings/touch_calibration.h"
#include "serial_recv.h"
#include "card/pin_pad.h"
#include "prepaid/hipass.h"
#include "prepaid/nfc_cash_ic.h"
#include "prepaid/prepaid_relay.h"
#include "serial.h"
#include "startup.h"
#include "sys_thread.h"
#include "sys_util.h"
#include "util.h"
#include "orva_dukpt_cli.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Message screen as the receive loop uses it.
void MsgShowEmpty() { MSG_ShowText(0); }
void MsgShowDownloadFailed() {
    // "프로그램 업데이트" / "프로그램 다운로드가 실패하였습니다" / "데이터 수신 타임아웃"
    MSG_ShowText(0, "\xC7\xC1\xB7\xCE\xB1\xD7\xB7\xA5\x20\xBE\xF7\xB5\xA5\xC0\xCC\xC6\xAE", nullptr,
                 "\xC7\xC1\xB7\xCE\xB1\xD7\xB7\xA5\x20\xB4\xD9\xBF\xEE\xB7\xCE\xB5\xE5\xB0\xA1\x20\xBD\xC7"
                 "\xC6\xD0\xC7\xCF\xBF\xB4\xBD\xC0\xB4\xCF\xB4\xD9",
                 "\xB5\xA5\xC0\xCC\xC5\xCD\x20\xBC\xF6\xBD\xC5\x20\xC5\xB8\xC0\xD3\xBE\xC6\xBF\xF4");
}
void IdleShow() { IDLE_ShowWindow(1); }
// The advertisement player starts only while the idle screen is current.
int IdleIsCurrent() {
    const UI_Window* w = UI_System__GetCurrentWindow();
    return w != nullptr && std::strcmp(w->name, "IDLE_Window") == 0;
}

// The customer screens and their POS commands, reached from the receive
// loop through its hooks.
void WireScreenHooks() {
    SerialRecv_Hooks& h = g_SerialRecvHooks;
    h.msgShowEmpty = MsgShowEmpty;
    h.msgHide = MSG_Hide;
    h.msgShowDownloadFailed = MsgShowDownloadFailed;
    h.idleShow = IdleShow;
    h.lrcDeviceInfo = DLG_DeviceInfoCommand;
    h.lrcSelection = DLG_SelectionCommand;
    h.crcDialogSelect = DLG_DialogSelectCommand;
    h.lrcFlowMessage = DLG_FlowMessageCommand;
}

// Application body: creates the screens and the locks, opens the POS link,
// seeds the generator, sets the lamps, checks the key files, shows the idle
// screen and runs until the quit flag; then shuts the body down.
void RunApplication() {
    // 1. Screens, in this order (each creates its window and loads its images):
    UPDATE_CreateWindow();  // shows the start-up picture at once
    //    The installer: a package in /kvlpro/DOWN is installed (and the unit
    //    restarts), an RF-module firmware file is sent to the module; then the
    //    card-module link with "MXSerialThread" and the introduction to the
    //    module (waits while the module is silent).
    UPDATE_Run();
    MSG_CreateWindow();
    PIN_CreateWindow();   // password keypad
    NUM_CreateWindow();   // number keypad
    SIGN_CreateWindow();  // signature screen
    //    Signature request and send (second command set).
    g_SerialRecvHooks.lrcSignRequest = SIGN_RequestCommand;
    g_SerialRecvHooks.lrcSignSend = SIGN_SendCommand;
    //    Settings screens (information, volume, rotation, detailed, line,
    //    additional), then the start-up touch check (safe mode) before the
    //    idle screen is built.
    g_CfgHooks.showCalibration = [] { TSCALI_ShowWindow(1); };
    g_CfgHooks.showUpgrade = [] { LogoDown_ShowWindow(1); };
    g_CfgHooks.postMainRequest = MainProc_PostRequest;  // the service button: request 164
    g_MainProcHooks.openDetailSettings = [] { CFG_DETAIL1_ShowWindow(1); };
    CFG_CreateWindows();
    SafeMode_Check();
    g_IdleHooks.isSafeMode = SafeMode_IsOn;
    g_IdleHooks.takeLogoReplaced = LogoDown_TakeLogoReplaced;
    g_IdleHooks.showSettings = [] { CFG_ShowWindow(1); };
    //    The advertisement screen, its worker and the video player; POS
    //    commands stop a show through the receive loop's hook.
    AD_SetIdleScreen(IdleIsCurrent, IDLE_ShowWindow);
    AD_CreateWindow();
    g_SerialRecvHooks.stopAdvertisement = AD_Stop;
    DNL_CreateWindow();  // program and serial-number download
    //    Service code 3062 opens the download screen in serial-number mode.
    g_MainProcHooks.openSerialNumberDownload = [] { DNL_ShowSerialWindow(1); };
    IDLE_CreateWindow();
    SEL_CreateWindow();
    BtnSel_CreateWindow();
    LogoDown_CreateWindow();
    LogoDown_SetProgramDownload([] { DNL_ShowWindow(1); });
    //    The volume screen switches the advertisement sound with the volume.
    g_CfgHooks.setAdSound = [](int on) { AD_SetSoundOff(on ? 0 : 1); };
    WireScreenHooks();

    // 2. Key, screen and link locks, before any thread runs a command.
    APP_CreateLocks();
    //    Key files left between two steps by a power loss are settled before
    //    anything reads them; no plain key file survives a restart.
    KEYS_RecoverAtStart();
    //    The key-download information record is in memory before the POS
    //    port opens: a credit read that arrives at once must find the real
    //    key index and counter, never an empty record it would store over
    //    them.
    KEYS_DnInfoLoad();

    //    Command handlers of the PIN pad, prepaid relay, Hi-Pass, NFC app card
    //    and cash IC flows, in place before the first command can arrive.
    g_SerialRecvHooks.crcPrepaid = PrepaidRelay_Command;
    g_SerialRecvHooks.crcPrepaidBalance = PrepaidRelay_Query;
    g_SerialRecvHooks.crcNfcAppCard = NfcAppCard_Hook;
    g_SerialRecvHooks.crcHipass = HiPass_CommandHook;
    g_SerialRecvHooks.crcHipassDisplay = HiPass_DisplayHook;
    g_SerialRecvHooks.crcCashIcCard = CashIc_Hook;
    g_SerialRecvHooks.lrcPinPad = PinPad_Command;
    g_SerialRecvHooks.lrcPinPadEntry = PinPad_Entry;
    g_SerialRecvHooks.hipassBalanceInquiry = HiPass_BalanceInquiry;

    // 3. POS port and "SerialThread" (a failed open is not fatal: the unit
    //    then runs without a POS link).
    const bool posLinkOpen = PortOpen() == 0;

    // 4. Random generator from the current tick count (sleeps up to 2 s).
    RANMAR_Init(SYS_GetTicks());

    // 5. Lamp 2 on, lamps 3, 4 and 5 off.
    LED_Select(1);

    // 6. Key files: the public key (waits for it on a new unit), then their
    //    integrity under the key lock.
    //    From the public key on, POS commands wait in the line until the
    //    idle screen is up: a command taken meanwhile would open its screen
    //    (a card read's "insert card") only for the idle screen to cover it.
    if (SYS_FileExists(CONFIG_SN_PATH) == 1 && KEYS_PublicKeyCheck() == 1) {
        SerialRecv_Hold();
        KEYS_IntegrityCheckLocked();
    }
    SerialRecv_Hold();
    // 7. The key-download information record: loaded before the port opened.
    // 8. The idle screen replaces the start-up picture; then the commands
    //    that came meanwhile are taken.
    IDLE_ShowWindow(1);
    //    A newly installed program has proved itself: the previous one goes.
    UPDATE_ConfirmStart(posLinkOpen);
    SerialRecv_Resume();

    // 9. Block until the quit flag is set.
    UI_System__Run();

    // 10. Shutdown of the body:
    MX_Close();   // stop reading, close the card-module port
    PortClose();  // stop "SerialThread", wait 1000 ms, close the port
    //    The screens (-- later: video player, advertisement, between these):
    LogoDown_DestroyWindow();
    TSCALI_DestroyWindow();
    CFG_DestroyWindows();
    DNL_DestroyWindow();
    SIGN_DestroyWindow();
    AD_DestroyWindow();
    NUM_DestroyWindow();
    PIN_DestroyWindow();
    MSG_DestroyWindow();
    BtnSel_DestroyWindow();
    SEL_DestroyWindow();
    IDLE_DestroyWindow();
    UPDATE_DestroyWindow();
    for (int lamp = 2; lamp <= 5; ++lamp) LED_Set(lamp, 0);
}

}  // namespace

int main() {
    // Console lines reach a log file whole and in order with the unbuffered
    // error lines, also when standard output is not a terminal.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The process holds service codes, master keys and key-encryption keys:
    // it never writes a core file and no other process may read its memory.
    if (SYS_NoCoreDumps() != 0) std::printf("core dumps not switched off\n");
    SYS_GetTicks();  // the tick counter starts here
    SYS_InstallQuitSignals();

    // 1. Devices: /dev/kvlio, /dev/buzzer, the two text converters.
    SYS_DeviceStart();
    // 2. Configuration files.
    Config_LoadAll();
    //    The DUKPT export secret and pre-shared key are settings of their own
    //    file, readable by the program only; without them the DUKPT functions
    //    that need them refuse to work (never an all-zero key).
    //    Both settings files are read only from an ORva folder that is no
    //    link and that nobody else may write.
    if (Secrets_CheckFolder(PLAT_MapPath("/kvlpro/ORva").c_str()) != 0)
        std::printf("DUKPT settings not loaded (/kvlpro/ORva is a link or writable by others)\n");
    else if (int rc = ORVA_DUKPT_Load_Settings(PLAT_MapPath("/kvlpro/ORva/dukpt.conf").c_str()); rc != 0)
        std::printf("DUKPT settings not loaded (%d)\n", rc);
    //    The program's own keys and service codes (signature and PIN-pad
    //    master keys, cash IC PIN field mask, service codes): one protected
    //    file; a missing value disables only what needs it.
    Secrets_Load();
    // 3. The module-reader flag the dispatchers and the idle screen consult.
    g_nUseModuleRF = g_Config.useRF;
    //    The card commands and the key-file marker of the POS link.
    g_SerialRecvHooks.crcCardCommand = CardCommandHandler;
    g_SerialRecvHooks.crcCardError = CardE3ErrorHandler;
    g_SerialRecvHooks.setTransactionIdle = SetTransactionIdle;
    g_SerialRecvHooks.setPublicKeyPresent = KEYS_SetPublicKeyPresent;
    //    Terminal management (0xE3 "A", "C".."G"): status, capabilities,
    //    settings, version and the program download.
    g_SerialRecvHooks.crcTerminalMgmt = TMS_Command;
    //    The credit reads (0xE1 0x21/0x2B/0x31, 0xE3 0x11/0x13), the card
    //    notices of the module link and the card-data wipe.
    CREDIT_Install();
    // 4. Resource (skin) file.
    RES_LoadFile(g_Config.winSkin);
    // 5. UI system (start-up goes on whatever it returns).
    UI_System__Init();
    // 6. "SoundThread".
    Sound_StartThread();
    // 7. Working directory "/" of the unit.
    if (::chdir(PLAT_MapPath("/").c_str()) != 0) std::perror("chdir");
    // 8. "MainProcThread" (transaction controller), started and running.
    MainProc_Start();
    // 9. The application body, until the quit flag is set.
    RunApplication();

    // Stop sequence.
    // 1. "MainProcThread".
    MainProc_Stop();
    // 2. "SoundThread".
    Sound_StopThread();
    // 3. Screen, link and key locks: no thread that uses them is left.
    APP_DestroyLocks();
    // 4. UI system: the UI thread, audio, fonts, the graphics library.
    UI_System__UnInit();
    // 5. Devices.
    SYS_DeviceStop();
    std::fflush(stdout);
#if defined(__SANITIZE_ADDRESS__)
    // The leak check at exit inspects the process the way a debugger does,
    // which a process that is not dumpable refuses (sanitizer builds only).
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
#endif
    return 0;
}
