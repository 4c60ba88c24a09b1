// Trace calls of the UI framework. The unit's trace function is compiled
// empty; the arguments are still checked by the compiler.
#pragma once

#include <cstdio>

template <typename... A>
inline void UI_TraceSink(const char*, A...) {}

#define UI_TRACE(...) UI_TraceSink(__VA_ARGS__)
