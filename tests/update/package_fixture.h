// A program package for the end-to-end update tests: the build's program and
// one marker file, as a gzip-compressed tar archive in memory, and its
// signed form (nuva-keyhost sign-package with the root's development key).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../screens/screen_harness.h"

// program: the bytes of the program member (the build's program when empty).
inline screens::Bytes MakePackage(const char* markerPath, std::string program = "") {
    if (program.empty()) {
        std::ifstream f(screens::BuildDir() + "/bin/NUVA-2900P", std::ios::binary);
        program.assign(std::istreambuf_iterator<char>(f), {});
    }
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    std::vector<char> buf(program.size() + (1 << 20));
    size_t used = 0;
    archive_write_open_memory(a, buf.data(), buf.size(), &used);
    auto add = [&](const char* name, const std::string& data, int mode) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name);
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, mode);
        archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
        archive_write_header(a, e);
        archive_write_data(a, data.data(), data.size());
        archive_entry_free(e);
    };
    add("NUVA-2900P", program, 0755);
    add(markerPath, "installed by an update test\n", 0644);
    archive_write_close(a);
    archive_write_free(a);
    return screens::Bytes(buf.begin(), buf.begin() + static_cast<long>(used));
}

// The package signed with the development key of the unit's root.
inline screens::Bytes SignPackage(const std::string& root, const screens::Bytes& pkg) {
    const std::string in = root + "/unsigned.tar.gz", out = root + "/signed.tar.gz";
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(pkg.data()), static_cast<std::streamsize>(pkg.size()));
    const std::string tool = screens::BuildDir() + "/bin/nuva-keyhost";
    std::vector<std::string> args = {tool, "sign-package", in, out, "--root", root};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = -1;
    if (posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) != pid ||
        status != 0)
        return {};
    std::ifstream f(out, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), {});
    return screens::Bytes(bytes.begin(), bytes.end());
}
