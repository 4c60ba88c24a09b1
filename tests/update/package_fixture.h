// A program package for the end-to-end update tests: the build's program and
// one marker file, as a gzip-compressed tar archive in memory.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../screens/screen_harness.h"

// With appKey, the package also brings the application key file in the clear
// (ORva/Vnq_app), which the installer must protect again.
inline screens::Bytes MakePackage(const char* markerPath, bool appKey = false) {
    std::ifstream f(screens::BuildDir() + "/bin/NUVA-2900P", std::ios::binary);
    const std::string program((std::istreambuf_iterator<char>(f)), {});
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
    if (appKey) add("ORva/Vnq_app", "application key file of the package\n", 0600);
    archive_write_close(a);
    archive_write_free(a);
    return screens::Bytes(buf.begin(), buf.begin() + static_cast<long>(used));
}
