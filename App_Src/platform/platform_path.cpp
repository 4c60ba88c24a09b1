// Path mapping of the platform layer (see platform.h): turns the unit's
// absolute paths into real ones under NUVA_ROOT in host mode. Called from
// every thread; the root is read once and never changes.
#include "platform.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace {
const std::string& RootValue() {
    // Read once; the environment does not change while the program runs.
    static const std::string root = [] {
        const char* r = std::getenv("NUVA_ROOT");
        std::string s = r ? r : "";
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        return s;
    }();
    return root;
}
}  // namespace

bool PLAT_IsHostMode() { return !RootValue().empty(); }

const std::string& PLAT_Root() { return RootValue(); }

std::string PLAT_MapPath(std::string_view unitPath) {
    const std::string& root = RootValue();
    if (root.empty() || unitPath.empty() || unitPath.front() != '/')
        return std::string(unitPath);
    // Already inside the root: mapping twice must not nest the root.
    if (unitPath.size() > root.size() && unitPath.compare(0, root.size(), root) == 0 &&
        unitPath[root.size()] == '/')
        return std::string(unitPath);
    std::string out;
    out.reserve(root.size() + unitPath.size());
    out.append(root).append(unitPath);
    return out;
}

std::string PLAT_RunPath(std::string_view name) {
    if (!PLAT_IsHostMode()) return {};
    std::string dir = RootValue() + "/run";
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return {};
    return dir + "/" + std::string(name);
}
