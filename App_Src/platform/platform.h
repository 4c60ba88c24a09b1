// Platform layer: the only code that knows whether the program runs on the
// unit or on a host ("host mode", switched on by the environment variable
// NUVA_ROOT, the folder that stands for / of the unit).
//
// Every absolute path of the unit (/kvlpro/..., /dev/..., /proc/version,
// /sys/class/backlight/...) is turned into a real path by PLAT_MapPath; no
// other code builds a device or file path by itself.
#pragma once

#include <string>
#include <string_view>

// True when NUVA_ROOT is set and not empty.
bool PLAT_IsHostMode();

// The root folder in host mode ("" on the unit).
const std::string& PLAT_Root();

// Maps an absolute path of the unit to the path to open. On the unit the
// path is returned unchanged; in host mode NUVA_ROOT is put in front.
std::string PLAT_MapPath(std::string_view unitPath);
