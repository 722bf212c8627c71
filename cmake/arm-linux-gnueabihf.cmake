# The module's application processor: 32-bit ARM, little-endian, hard float, with Debian's cross
# compiler and the armhf libraries of the multiarch install (scripts/bootstrap.sh arm). The tree's
# programs run under qemu-user: ctest starts every test through CMAKE_CROSSCOMPILING_EMULATOR, and
# the runner and the tests start the build's own programs through it as well (host/exec_program.h).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(triplet arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${triplet})

# Headers from /usr/include (with its armhf subfolder), libraries only from the armhf folders:
# a library of the build machine found first would fail only at link time.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
    /usr/lib/x86_64-linux-gnu/cmake /usr/lib/x86_64-linux-gnu/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${triplet}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The libFuzzer targets are built by the build machine's clang for the build machine; here the
# fuzz targets are plain armhf programs that replay their seed corpus under the emulator.
set(FUZZ_CLANGXX "" CACHE FILEPATH "No clang fuzzing in the ARM tree" FORCE)
set(FUZZ_LLD "" CACHE FILEPATH "No clang fuzzing in the ARM tree" FORCE)

# The loader and the C library the programs get must be of one build: the armhf libraries the tree
# links (libssl, libcurl ...) come with the multiarch libc6:armhf and its /lib/ld-linux-armhf.so.3,
# while /usr/arm-linux-gnueabihf holds the cross compiler's own, older, libc. A loader of the one
# with the C library of the other crashes in the first pthread_create, so the emulator's root is /.
find_program(TRACKER_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TRACKER_QEMU_ARM} -L /)

# Debian's libpq-dev:armhf would replace the build machine's libpq-dev: this tree's report store
# is SQLite only.
set(TRACKER_POSTGRES OFF CACHE BOOL "No PostgreSQL back end in the ARM tree")
