// The update screen and the start-up installer (see update_window.h).
#include "update/update_window.h"

#include "update/update_install.h"
#include "update/update_journal.h"
#include "settings/touch_calibration.h"
#include "kek_store.h"
#include "mx_link.h"
#include "update/mx_update.h"
#include "platform.h"
#include "sound.h"
#include "ui_system.h"
#include "ui_window.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

UI_Window* g_updateWindow = nullptr;
int g_restartWaitSeconds = 10;

constexpr char kDownloadDir[] = "/kvlpro/DOWN";
constexpr char kFirmware[] = "/kvlpro/DOWN/RFM_UPDATE.bin";
constexpr char kProgram[] = "/kvlpro/NUVA-2900P";
constexpr char kPicture[] = "/kvlpro/SYSTEM.BMP";
constexpr char kAppKeyFile[] = "/kvlpro/ORva/Vnq_app";

bool Exists(const char* unitPath) {
    struct stat st {};
    return stat(PLAT_MapPath(unitPath).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void UPDATE_CreateWindow() {
    // A new start is not in safe mode until the touch check says so.
    SafeMode_Clear();
    if (g_updateWindow != nullptr) return;
    g_updateWindow = UI_Window__Create("UPDATE_Window");
    if (g_updateWindow == nullptr) return;
    UI_Window__DrawImageFromFile(g_updateWindow, kPicture, nullptr);
    UI_Window__Show(g_updateWindow, 1);
}

void UPDATE_DestroyWindow() {
    UI_Window__Destroy(g_updateWindow);
    g_updateWindow = nullptr;
}

UI_Window* UPDATE_GetWindow() { return g_updateWindow; }

void UPDATE_SetRestartWait(int seconds) { g_restartWaitSeconds = seconds < 0 ? 0 : seconds; }

void UPDATE_ShowText(const char* line1, const char* line2) {
    if (!g_updateWindow) return;
    // The picture again under the texts, so a new text never lies over an old one.
    UI_Window__DrawImageFromFile(g_updateWindow, kPicture, nullptr);
    const int oldSize = UI_System__GetFontSize();
    UI_System__SetFontSize(20);
    const UI_Rect r1{125, 150, 240, 40}, r2{125, 200, 240, 40};
    if (line1) UI_Window__DrawText(g_updateWindow, &r1, line1, UI_RGB(0, 0, 0), UI_ALIGN_CENTER);
    if (line2) UI_Window__DrawText(g_updateWindow, &r2, line2, UI_RGB(0, 0, 0), UI_ALIGN_CENTER);
    UI_System__SetFontSize(oldSize);
    UI_Window__Update(g_updateWindow, nullptr);
}

void UPDATE_Run() {
    // A swap cut short by a power failure is undone before anything else
    // (the launcher does the same, and counts the starts of a new program).
    const std::string programDir = PLAT_MapPath("/kvlpro");
    std::string line;
    UPDATE_LauncherStep(programDir, false, &line);
    if (!line.empty()) std::printf("%s\n", line.c_str());
    const std::string status = UPDATE_ReadStatus(programDir);
    if (!status.empty()) std::printf("update status: %s\n", status.c_str());

    bool opened = false;
    const std::string archive = UPDATE_FindArchive(kDownloadDir, &opened);
    if (!opened) std::printf("cannot open update directroy %s\n", kDownloadDir);

    if (!archive.empty()) {
        UPDATE_ShowText("프로그램 업데이트 중", "전원을 끄지마세요");
        const std::string path = std::string(kDownloadDir) + "/" + archive;
        std::printf("update: installing %s\n", path.c_str());
        UPDATE_InstallResult res = UPDATE_InstallArchive(path, "/kvlpro");
        // A refused package is used up (it would otherwise be tried again at
        // every start); one whose swap was undone waits for the next start.
        // An installed one is kept in the journal until the new program
        // has reached its idle screen.
        if (!res.ok && !res.keepPackage) {
            PLAT_RemoveFile(path);
            UPDATE_WriteStatus(programDir, "REFUSED: " + res.reason);
        }
        PLAT_Sync();
        if (res.ok) {
            chmod(PLAT_MapPath(kProgram).c_str(), 0755);
            // The application key file is protected again before anything
            // runs (packages never bring key files).
            KEK_ProtectFile(kAppKeyFile);
            UPDATE_WriteStatus(programDir, "SWAPPED: the new program starts on trial");
            std::printf("update: installed, restarting\n");
            Sound_Request(1);
            sleep(static_cast<unsigned>(g_restartWaitSeconds));
            PLAT_Reboot();
        }
        // The running program stays; say why on the console and the screen.
        std::printf("update: package %s, program unchanged: %s\n", res.keepPackage ? "kept" : "refused",
                    res.reason.c_str());
        std::fflush(stdout);
        UPDATE_ShowText("업데이트 실패", res.reason.c_str());
        Sound_Request(1);
        sleep(3);
    } else if (Exists(kFirmware)) {
        UPDATE_ShowText("RFM 모듈 업데이트 중", "전원을 끄지마세요");
        if (MX_Update(kFirmware) == 1) PLAT_RemoveFile(kFirmware);
    } else {
        UPDATE_ShowText("프로그램 시작 중");
    }

    // The card-module link with "MXSerialThread", and the introduction to the
    // module (waits while the module is silent).
    if (MX_Open() == 0) MX_Introduce();
    UPDATE_ShowText("보안검증 실행중입니다");
}

void UPDATE_ConfirmStart(bool posLinkOpen) {
    const std::string programDir = PLAT_MapPath("/kvlpro");
    if (UPDATE_TrialStarts(programDir) < 0) return;
    if (!posLinkOpen) {
        std::printf("update: new program on trial, not confirmed: the POS link is not open\n");
        return;
    }
    if (UPDATE_ConfirmTrial(programDir))
        std::printf("update: new program confirmed (idle screen, POS link open); previous program removed\n");
}

const char* UPDATE_StatusText() {
    const std::string status = UPDATE_ReadStatus(PLAT_MapPath("/kvlpro"));
    struct Text {
        const char* head;
        const char* text;
    } const texts[] = {
        {"INSTALLED", "업데이트 완료"},
        {"SWAPPED", "업데이트 확인 중"},
        {"ROLLED BACK", "이전 프로그램으로 복구됨"},
        {"REFUSED", "업데이트 거부됨"},
        {"INSTALL UNDONE", "업데이트 중단됨"},
    };
    for (const Text& t : texts)
        if (status.rfind(t.head, 0) == 0) return t.text;
    return nullptr;
}
