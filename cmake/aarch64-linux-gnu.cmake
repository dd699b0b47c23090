# Cross build for the gate's ARM64 board with Debian's cross compiler and the arm64 libraries
# installed through dpkg's multiarch (scripts/install-deps --arm64). The test executables run
# through the user-mode emulator, so `ctest` works on this machine as on the board.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The arm64 development packages that cannot be installed beside their amd64 twins are unpacked
# here by scripts/install-deps; searched before /usr.
set(MANLESS_ARM64_DEV_OVERLAY "/opt/manless-arm64-dev" CACHE PATH
    "Folder of the arm64 development packages unpacked beside multiarch")
list(PREPEND CMAKE_PREFIX_PATH "${MANLESS_ARM64_DEV_OVERLAY}/usr")
# That folder is for linking only: at run time (on the board, under the emulator) the libraries
# come from the arm64 multiarch folders, so executables get no RUNPATH into it.
set(CMAKE_SKIP_BUILD_RPATH ON)
# umockdev's preload library for arm64 processes (the USB tests), from the same folder.
set(MANLESS_UMOCKDEV_PRELOAD
    "${MANLESS_ARM64_DEV_OVERLAY}/usr/lib/aarch64-linux-gnu/libumockdev-preload.so.0")

# pkg-config sees the arm64 .pc files only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR}
    "${MANLESS_ARM64_DEV_OVERLAY}/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Programs (the emulator, umockdev-run, bash) are the host's; libraries and headers are searched
# in the arm64 places only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

find_program(MANLESS_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${MANLESS_QEMU_AARCH64}")
