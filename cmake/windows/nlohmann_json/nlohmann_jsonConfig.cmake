# nlohmann-json for the Windows build: this machine's headers (nlohmann-json3-dev).
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${PEMROX_HOST_INCLUDE})
endif()
