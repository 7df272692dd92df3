# fmt for the Windows build: this machine's headers (libfmt-dev) in fmt's header-only form.
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
if(NOT TARGET fmt::fmt)
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${PEMROX_HOST_INCLUDE}
    INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
endif()
