# One static library per subsystem. A library sees the headers of its own folder and of the
# libraries it USES (and of theirs, further down), as "<folder>/<header>.hpp", and nothing else:
# an include of a higher floor does not build.
#
#   pemrox_library(central USES config core LINKS CURL::libcurl)
#
# NO_PCH: no precompiled header (the small floors below core); PCH <file>: one of its own;
# PCH_FROM <library>: reuse that library's (core's by default).
#
# Each folder's headers are reached through a link of its own under <build>/include/<folder>/,
# so no library gets the whole of src/ on its include path.
function(pemrox_library name)
  cmake_parse_arguments(ARG "NO_PCH" "PCH;PCH_FROM" "USES;LINKS;SOURCES" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  set(target pemrox_${name})
  add_library(${target} STATIC ${ARG_SOURCES})
  set(stage ${PROJECT_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${stage})
  if(NOT EXISTS ${stage}/${name})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${stage}/${name} SYMBOLIC COPY_ON_ERROR)
  endif()
  target_include_directories(${target} PUBLIC ${stage})
  foreach(lower IN LISTS ARG_USES)
    if(NOT TARGET pemrox_${lower})
      message(FATAL_ERROR "${name} uses ${lower}, which is not on a lower floor")
    endif()
    target_link_libraries(${target} PUBLIC pemrox_${lower})
  endforeach()
  target_link_libraries(${target} PUBLIC ${ARG_LINKS})
  if(ARG_PCH)
    target_precompile_headers(${target} PRIVATE ${ARG_PCH})
  elseif(NOT ARG_NO_PCH)
    if(NOT ARG_PCH_FROM)
      set(ARG_PCH_FROM core)
    endif()
    target_precompile_headers(${target} REUSE_FROM pemrox_${ARG_PCH_FROM})
  endif()
endfunction()
