# Boost for the Windows build: the headers of this machine as Boost::headers, and Boost.URL as
# the static library the dependency script compiles from them (its header-only form, src.hpp).
include(${CMAKE_CURRENT_LIST_DIR}/../common.cmake)
if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${PEMROX_HOST_INCLUDE}
    # Asio and Beast on Windows: the calls of Windows 10 and later.
    INTERFACE_COMPILE_DEFINITIONS _WIN32_WINNT=0x0A00
    INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
endif()
set(Boost_headers_FOUND TRUE)
foreach(component IN LISTS Boost_FIND_COMPONENTS)
  if(component STREQUAL "url")
    if(NOT TARGET Boost::url)
      add_library(Boost::url STATIC IMPORTED)
      set_target_properties(Boost::url PROPERTIES
        IMPORTED_LOCATION ${PEMROX_WINDOWS_DEPS}/lib/libboost_url.a
        INTERFACE_COMPILE_DEFINITIONS BOOST_URL_STATIC_LINK
        INTERFACE_LINK_LIBRARIES Boost::headers)
    endif()
    set(Boost_url_FOUND TRUE)
  elseif(NOT component STREQUAL "headers")
    set(Boost_${component}_FOUND FALSE)
    if(Boost_FIND_REQUIRED_${component})
      set(Boost_FOUND FALSE)
      set(Boost_NOT_FOUND_MESSAGE "the Windows build offers Boost's headers and Boost.URL only")
    endif()
  endif()
endforeach()
