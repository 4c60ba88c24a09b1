// nuva-skin-preview as a gallery: one picture per window and state, drawn by
// the screens themselves. Alternative pictures of one place do not pile up
// (each button set of the message screen shows only its own buttons), a
// screen the skin leaves out gets no picture, and no picture is all black.
#include <gtest/gtest.h>

#include <filesystem>

#include "screen_harness.h"
#include "../program_command.h"

using namespace screens;
namespace fs = std::filesystem;

TEST(SkinPreview, EveryWindowStateAsTheScreensDrawIt) {
    const std::string out = BuildDir() + "/test-roots/skin-preview-" + std::to_string(::getpid());
    fs::remove_all(out);
    const pid_t p = [&] {
        std::vector<std::string> cmd = nuvatest::Command("nuva-skin-preview");
        cmd.push_back(BuildDir() + "/share/nuva-root");
        cmd.push_back(out);
        std::vector<char*> argv;
        for (auto& a : cmd) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        ::setenv("SDL_VIDEODRIVER", "dummy", 1);
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
        posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
        return pid;
    }();
    ASSERT_GT(p, 0);
    int st = 0;
    ASSERT_EQ(::waitpid(p, &st, 0), p);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

    for (const char* name : {"UPDATE_Window-startup", "IDLE_Window", "IDLE_Window-hipass", "IDLE_Window-logo",
                             "IDLE_Window-sn-download-notice", "IDLE_Window-safe-mode", "MSG_Window-ok",
                             "MSG_Window-cancel", "MSG_Window-close", "MSG_Window-yes-no", "MSG_Window-ok-cancel",
                             "MSG_Window-status-lines", "MSG_Window-highlight", "MSG_Window-status-cancel",
                             "SEL_Window-3-answers", "SEL_Window-dialog-2-answers", "BtnSel_Window-agreement",
                             "FlowMsg_Window"})
        EXPECT_TRUE(fs::exists(out + "/" + name + ".png")) << name;
    EXPECT_FALSE(fs::exists(out + "/screen_420.png")) << "a screen the skin leaves out";
    EXPECT_FALSE(fs::exists(out + "/screen_410.png")) << "the message screen is shown per button set";

    // The single OK button (middle) and the OK/cancel pair (sides) share the
    // row: each picture shows only its own set. The middle of the row is the
    // ground between the pair's two buttons.
    const ScreenShot ok = LoadPicture(out + "/MSG_Window-ok.png");
    const ScreenShot pair = LoadPicture(out + "/MSG_Window-ok-cancel.png");
    const ScreenShot text = LoadPicture(out + "/MSG_Window-text.png");
    ASSERT_TRUE(ok.ok() && pair.ok() && text.ok());
    EXPECT_TRUE(pair.At(240, 240).Near(text.At(240, 240))) << "nothing between the pair";
    EXPECT_FALSE(ok.At(240, 240).Near(text.At(240, 240))) << "the single button in the middle";
    EXPECT_TRUE(ok.At(100, 250).Near(text.At(100, 250))) << "no pair button under the single one";

    for (const auto& e : fs::directory_iterator(out)) {
        const ScreenShot s = LoadPicture(e.path().string());
        ASSERT_TRUE(s.ok()) << e.path();
        EXPECT_LT(s.Count(0, 0, 480, 272, Rgb{0, 0, 0}, 4), 480 * 272 * 9 / 10) << e.path() << " is black";
    }
    fs::remove_all(out);
}
