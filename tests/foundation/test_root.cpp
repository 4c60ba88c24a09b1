#include "test_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

const std::string& TestRoot() {
    static const std::string root = [] {
        char tmpl[] = "/tmp/nuva-test-XXXXXX";
        std::string r = ::mkdtemp(tmpl);
        for (const char* d : {"/kvlpro", "/dev", "/run", "/proc", "/etc"}) ::mkdir((r + d).c_str(), 0755);
        for (const char* f : {"/dev/kvlio", "/dev/buzzer", "/dev/rtc0"}) WriteRealFile(r + f, "");
        ::setenv("NUVA_ROOT", r.c_str(), 1);
        // Removed at exit; the path is kept apart from the string, which is
        // destroyed before this handler runs.
        static char saved[64];
        std::snprintf(saved, sizeof saved, "%s", r.c_str());
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(saved, ec);
        });
        return r;
    }();
    return root;
}

std::string ReadRealFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteRealFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}
