# Cross-building the agent for Windows (x86-64) with Debian's MinGW-w64 compilers (the POSIX
# thread model, which gives std::thread and friends):
#
#   scripts/build-windows-deps.sh build-windows
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# The libraries come from the dependency folder that script fills (PEMROX_WINDOWS_DEPS, by
# default <build folder>/deps/prefix); Boost, nlohmann-json and fmt are this machine's headers,
# described to find_package by the files in cmake/windows/.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PEMROX_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PEMROX_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PEMROX_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${PEMROX_MINGW}-windres)

if(NOT PEMROX_WINDOWS_DEPS)
  set(PEMROX_WINDOWS_DEPS "${CMAKE_BINARY_DIR}/deps/prefix" CACHE PATH
      "Libraries built by scripts/build-windows-deps.sh")
endif()
# The compiler checks run in projects of their own: hand them the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PEMROX_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH ${PEMROX_WINDOWS_DEPS} /usr/${PEMROX_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The header-only packages of this machine, and Boost.URL compiled from its headers.
set(Boost_DIR ${CMAKE_CURRENT_LIST_DIR}/windows/boost)
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/windows/nlohmann_json)
set(fmt_DIR ${CMAKE_CURRENT_LIST_DIR}/windows/fmt)

# pkg-config reads only the dependency folder's files, with what static linking needs.
set(ENV{PKG_CONFIG_LIBDIR} ${PEMROX_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)

# One self-contained executable: the compiler's own runtime and zlib linked in, nothing to ship
# beside it. Libraries are looked up as static archives only (cmake/windows/static.cmake, read
# once the platform's defaults are set), so that no DLL import library (zlib's) is picked.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_PROJECT_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/windows/static.cmake)
