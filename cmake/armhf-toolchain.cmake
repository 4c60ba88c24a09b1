# Cross build for the unit: 32-bit ARM, hard float, Debian multiarch
# (arm-linux-gnueabihf). The armhf libraries come from the system's multiarch
# folder; the few -dev packages that cannot be installed beside their native
# versions are unpacked into build/armhf-sysroot (scripts/deps.sh armhf).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(NUVA_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${NUVA_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${NUVA_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${NUVA_TRIPLET})

# Test programs (and gtest's test listing at build time) run under user-mode
# emulation; the plain emulator uses the system's libc6:armhf.
find_program(NUVA_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${NUVA_QEMU_ARM})

get_filename_component(_nuva_src "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(NUVA_ARMHF_SYSROOT "${_nuva_src}/build/armhf-sysroot" CACHE PATH
    "Unpacked armhf -dev packages that cannot be installed beside the native ones")

# pkg-config answers for armhf only.
set(ENV{PKG_CONFIG_LIBDIR}
    "${NUVA_ARMHF_SYSROOT}/usr/lib/${NUVA_TRIPLET}/pkgconfig:/usr/lib/${NUVA_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# Programs run on the build machine; libraries, headers and packages are the
# armhf ones (the multiarch folder is searched by the architecture above).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
list(APPEND CMAKE_LIBRARY_PATH "${NUVA_ARMHF_SYSROOT}/usr/lib/${NUVA_TRIPLET}")

# Installed libraries go to the multiarch folder, as on the unit.
set(CMAKE_INSTALL_LIBDIR lib/${NUVA_TRIPLET} CACHE PATH "Object code libraries")

# GCC notes every std::vector of 64-bit time points that its argument passing
# changed in GCC 7.1 (-Wpsabi). That matters only when linking with objects
# built by a GCC older than 7.1; everything here and on the unit is built by
# the one cross compiler.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
