// The signature tools against the running program: `nuva-run touch stroke`
// signs, and nuva-pos (playing the POS) names the point frames and opens
// the signature frame with the key from the unit's settings file.
#include <gtest/gtest.h>

#include "unit_idle.h"
#include "../program_command.h"

using namespace screens;

namespace {

pid_t SpawnTo(const std::vector<std::string>& args, const std::string& out) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(SignatureTools, StrokeToolSignsAndNuvaPosDrawsTheSignature) {
    ScreenUnit unit("signtools", {{"SIGNWAIT", "0"}});
    ASSERT_TRUE(UpToIdle(unit)) << unit.Log();
    unit.pos().Close();  // nuva-pos takes the POS line
    EXPECT_EQ(unit.Tool({"touch", "stroke", "10"}), 2) << "half a point";
    EXPECT_EQ(unit.Tool({"touch", "stroke", "10", "300"}), 2) << "below the screen";

    const std::string out = unit.root() + "/run/nuva-pos.out";
    const pid_t pos = SpawnTo({nuvatest::ProgramFile("nuva-pos"), "--root", unit.root(), "-e",
                               "lrc A1 31 45 12 34 56 78 9A BC DE F0 \"Sign\"", "-e", "wait 5000"},
                              out);
    ASSERT_GT(pos, 0);
    // The signature screen is up: its panel fills the signing area.
    const ScreenShot up = unit.WaitScreen(
        [](const ScreenShot& s) { return s.At(12, 48) == s.At(388, 232) && s.At(12, 48) != s.At(2, 2); }, 8000);
    ASSERT_EQ(up.At(12, 48), up.At(388, 232));
    // A V: down-right, then up-right (column 10 .. 60, rows 10 .. 40).
    EXPECT_EQ(unit.Tool({"touch", "stroke", "38", "74", "83", "119", "128", "164", "173", "119", "188", "74"}), 0);
    unit.Tap(402 + 36, 44 + 46);  // OK
    int st = 0;
    ASSERT_EQ(::waitpid(pos, &st, 0), pos);
    const std::string text = ReadFile(out);
    EXPECT_NE(text.find("POINT column=10 row=10"), std::string::npos) << text;
    EXPECT_NE(text.find("compression 10 (bitmap)"), std::string::npos) << text;
    EXPECT_NE(text.find("MD5 digest good"), std::string::npos) << text;
    // The art: row pairs 5 .. 20; the V's bottom near column 40.
    std::vector<std::string> art;
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);)
        if (l.rfind("   |", 0) == 0) art.push_back(l.substr(4, 128));
    ASSERT_EQ(art.size(), 32u) << text;
    EXPECT_NE(art[5][10], ' ') << art[5];
    EXPECT_NE(art[20][40], ' ') << art[20];
    EXPECT_EQ(art[2].find_first_not_of(' '), std::string::npos) << "nothing above the stroke";
}

}  // namespace
