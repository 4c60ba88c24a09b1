// `nuva-pos pinblock ...` (argv[0] is "pinblock"): exit status 0 done / the
// PIN matched, 1 a block that is malformed or does not match, 2 usage.
#pragma once

int PinblockMain(int argc, char** argv);
