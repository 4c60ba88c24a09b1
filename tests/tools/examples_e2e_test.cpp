// Every sample session of examples/ replayed on a running unit with its
// card-data key, as a person runs it with `nuva-run pos examples/NAME.pos`
// against scripts/demo.sh --interactive: it must pass all its expects
// and print the transcript kept beside it (NAME.out), so that neither goes
// stale. In a transcript, "{...}" inside a line stands for any text, and a
// line that is only "{...}" for any number of lines (values that change
// from run to run: random bytes, the clock, signature dots).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tool_process.h"

using namespace tooltest;

namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// One line against a pattern line with "{...}" holes.
bool LineMatches(const std::string& pattern, const std::string& line) {
    const std::string hole = "{...}";
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t at; (at = pattern.find(hole, from)) != std::string::npos; from = at + hole.size())
        parts.push_back(pattern.substr(from, at - from));
    parts.push_back(pattern.substr(from));
    if (parts.size() == 1) return pattern == line;
    if (line.compare(0, parts.front().size(), parts.front()) != 0) return false;
    size_t pos = parts.front().size();
    for (size_t i = 1; i + 1 < parts.size(); ++i) {
        pos = line.find(parts[i], pos);
        if (pos == std::string::npos) return false;
        pos += parts[i].size();
    }
    const std::string& last = parts.back();
    return line.size() >= pos + last.size() && line.compare(line.size() - last.size(), last.size(), last) == 0;
}

// The transcript against the expected one; "{...}" alone skips lines.
bool Matches(const std::vector<std::string>& want, size_t w, const std::vector<std::string>& got, size_t g) {
    if (w == want.size()) return g == got.size();
    if (want[w] == "{...}") {
        for (size_t k = g; k <= got.size(); ++k)
            if (Matches(want, w + 1, got, k)) return true;
        return false;
    }
    return g < got.size() && LineMatches(want[w], got[g]) && Matches(want, w + 1, got, g + 1);
}

// The first line where they part, for the failure message.
std::string FirstDifference(const std::vector<std::string>& want, const std::vector<std::string>& got) {
    size_t i = 0;
    while (i < want.size() && i < got.size() && want[i] != "{...}" && LineMatches(want[i], got[i])) ++i;
    return "line " + std::to_string(i + 1) + ":\n  expected: " + (i < want.size() ? want[i] : "(end)") +
           "\n  printed:  " + (i < got.size() ? got[i] : "(end)");
}

TEST(Examples, EverySampleSessionPassesAndPrintsItsTranscript) {
    std::vector<std::string> scripts;
    for (const auto& e : std::filesystem::directory_iterator(Source("examples")))
        if (e.path().extension() == ".pos") scripts.push_back(e.path().string());
    std::sort(scripts.begin(), scripts.end());
    ASSERT_FALSE(scripts.empty());

    // A unit as scripts/demo.sh leaves it: up, with its card-data key.
    RunningUnit unit;
    ASSERT_TRUE(unit.WaitForLink()) << Read(unit.log());
    const std::string rki = unit.root() + ".rki.log";
    ASSERT_EQ(RunTool({Bin("nuva-pos"), "--root", unit.root(), "rki", "--bdk", "0123456789ABCDEFFEDCBA9876543210",
                       "--ksn", "FFFF9876543210E00000"}, rki, "", 120000), 0) << Read(rki) << Read(unit.log());
    ::unlink(rki.c_str());
    for (const auto& script : scripts) {
        SCOPED_TRACE(script);
        const std::string expected = script.substr(0, script.size() - 4) + ".out";
        ASSERT_TRUE(std::filesystem::exists(expected)) << "no transcript " << expected;
        const std::string out = unit.root() + ".example.out", err = unit.root() + ".example.err";
        EXPECT_EQ(RunTool({Bin("nuva-run"), "pos", "--root", unit.root(), script}, out, err, 120000), 0)
            << Read(out) << Read(err);
        const auto want = Lines(Read(expected)), got = Lines(Read(out));
        EXPECT_TRUE(Matches(want, 0, got, 0)) << FirstDifference(want, got) << "\nwhole transcript:\n" << Read(out);
        ::unlink(out.c_str());
        ::unlink(err.c_str());
    }
}

}  // namespace
