# Cross build for Windows with Debian's MinGW-w64, for the processor the toolchain file that includes
# this one names (MINGW_TRIPLE). Everything is linked statically (libgcc, libstdc++, winpthreads), so the
# programs import only DLLs that every Windows has.
set(CMAKE_SYSTEM_NAME Windows)

# The posix thread model: std::thread, std::mutex and friends exist (the win32 one lacks them in GCC 12).
set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
