# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The programs and the DLL link the compiler's runtime statically, so they
# need no MinGW DLL beside them. Wine, where present, runs the test programs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(RIVLET_MINGW x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER NAMES ${RIVLET_MINGW}-gcc-posix ${RIVLET_MINGW}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${RIVLET_MINGW}-g++-posix ${RIVLET_MINGW}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${RIVLET_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${RIVLET_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

find_program(RIVLET_WINE NAMES wine64 wine)
if(RIVLET_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RIVLET_WINE})
endif()
