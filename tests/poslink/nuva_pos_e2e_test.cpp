// The POS simulator as an integrator uses it: `nuva-run up` runs the
// program, `nuva-run pos` replays a scripted session on its POS line, and
// the exit status tells whether every expectation held.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "../program_command.h"

// The full environment of this process, read by Spawn to pass on to each child.
extern char** environ;

namespace {

std::string Bin(const char* name) { return nuvatest::ProgramFile(name); }

// Runs argv with extra environment; output to outFile. Returns the pid.
pid_t Spawn(const std::vector<std::string>& args, const std::string& outFile) {
    // The child gets this process's environment with the dummy SDL video and audio drivers
    // appended after it, so the unit runs with no display or sound device.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("SDL_VIDEODRIVER=dummy");
    env.push_back("SDL_AUDIODRIVER=dummy");
    std::vector<char*> envp, argv;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    // posix_spawn takes non-const char* arguments, so the arguments are copied into strings this
    // function owns and can hand out as char*.
    std::vector<std::string> a = args;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard output goes to outFile, truncated first. The dup2 after it points standard error at
    // the same file, so the open has to come first.
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    // A failed spawn gives pid -1, which RunTool and the test both treat as failure.
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

int RunTool(const std::vector<std::string>& args, const std::string& outFile) {
    const pid_t pid = Spawn(args, outFile);
    int st = 0;
    // Gives -1 when the spawn or the wait fails, or when the child ends by a signal; otherwise its
    // exit status.
    if (pid <= 0 || waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A missing file reads as an empty string, so failure messages still print.
std::string Read(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(NuvaPosScript, ReplaysASessionOnTheRunningUnit) {
    char tmpl[] = "/tmp/nuva-pos-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    // The unit keeps running in the background; it is reaped only after "down" near the end of the
    // test.
    const pid_t up = Spawn({Bin("nuva-run"), "up", "--root", root}, root + ".up.log");
    ASSERT_GT(up, 0);

    // The unit is up once the link test is answered.
    const std::string out = root + ".pos.log";
    bool linked = false;
    // Up to 40 link-test attempts, each with a 500 ms timeout, until one exits with 0.
    for (int i = 0; i < 40 && !linked; ++i) {
        linked = RunTool({Bin("nuva-run"), "pos", "--root", root, "--timeout", "500", "-e", "crc 40",
                      "-e", "expect crc 40 00"}, out) == 0;
    }
    ASSERT_TRUE(linked) << Read(out) << Read(root + ".up.log");

    const std::string script = root + ".script";
    std::ofstream(script) << "# a replayed session\n"
                             "crc 40 id=7F\n"
                             "expect crc 40 00\n"
                             "crc 99 11 22 33\n"
                             "expect crc 99 9C 11 22 33\n"
                             "lrc AC\n"
                             "expect lrc BC\n"
                             "raw 02 00 02 AC 03 00\n"
                             "expect nak\n"
                             "crc DE \"hi\"\n"
                             "expect crc DE 00 \"hi\"\n"
                             "ack 3\n"
                             "expect none\n";
    EXPECT_EQ(RunTool({Bin("nuva-run"), "pos", "--root", root, "--json", "--timeout", "1000", script}, out), 0)
        << Read(out);
    const std::string json = Read(out);
    // Each item carries the time it went or came ("ms" since nuva-pos started).
    EXPECT_TRUE(std::regex_search(json, std::regex(R"(\{"dir":"<-","ms":[0-9]+,"kind":"crc","id":128,"code":"40")")))
        << json;
    std::istringstream lines(json);
    int notes = 0;
    // Only lines beginning with {"note" count. The script has six expect lines, so six notes, each
    // of which must report "ok":true.
    for (std::string l; std::getline(lines, l);) {
        if (l.rfind("{\"note\"", 0) != 0) continue;
        ++notes;
        EXPECT_NE(l.find("\"ok\":true"), std::string::npos) << l;
    }
    EXPECT_EQ(notes, 6);

    // A failed expectation is the exit status 1.
    EXPECT_EQ(RunTool({Bin("nuva-run"), "pos", "--root", root, "--timeout", "1000", "-e", "crc 40", "-e",
                   "expect crc 40 01"}, out), 1) << Read(out);

    // "down" stops the unit, and the waitpid after it reaps the "up" process spawned at the start.
    EXPECT_EQ(RunTool({Bin("nuva-run"), "down", "--root", root}, root + ".down.log"), 0);
    int st = 0;
    waitpid(up, &st, 0);
    const char* rm[] = {"rm", "-rf", root.c_str(), nullptr};
    pid_t p;
    if (posix_spawnp(&p, "rm", nullptr, nullptr, const_cast<char**>(rm), environ) == 0) waitpid(p, nullptr, 0);
    // The logs and script sit beside the root directory, not inside it, so rm -rf leaves them and
    // each is unlinked here.
    for (const char* ext : {".up.log", ".pos.log", ".script", ".down.log"}) ::unlink((root + ext).c_str());
}

}  // namespace
