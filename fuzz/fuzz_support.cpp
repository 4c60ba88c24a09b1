#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>


namespace fs = std::filesystem;

const std::string& Fuzz_Root() {
    static const std::string root = [] {
        char tmpl[] = "/tmp/nuva-fuzz-XXXXXX";
        const char* dir = ::mkdtemp(tmpl);
        if (!dir) std::abort();
        std::string r = dir;
        for (const char* sub : {"/kvlpro/ORva", "/kvlpro/SKIN", "/kvlpro/DOWN", "/kvlpro/LOGO", "/run", "/dev", "/tmp"})
            fs::create_directories(r + sub);
        ::setenv("NUVA_ROOT", r.c_str(), 1);
        // Removed when the fuzzer exits normally.
        static struct Cleanup {
            std::string path;
            ~Cleanup() {
                std::error_code ec;
                fs::remove_all(path, ec);
            }
        } cleanup{r};
        return r;
    }();
    return root;
}

std::string Fuzz_WriteUnitFile(const char* unitPath, const uint8_t* data, size_t size) {
    const std::string host = Fuzz_Root() + unitPath;
    fs::create_directories(fs::path(host).parent_path());
    std::ofstream f(host, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return host;
}

void Fuzz_Fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}
