// Path mapping of the platform layer (see platform.h).
#include "platform.h"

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
    std::string out;
    out.reserve(root.size() + unitPath.size());
    out.append(root).append(unitPath);
    return out;
}
