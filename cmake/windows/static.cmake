# Read after each project() of the Windows build (cmake/mingw-w64.cmake): the platform's defaults
# would take a DLL's import library (.dll.a) before a static archive.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
