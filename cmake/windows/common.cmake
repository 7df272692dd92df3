# Shared by the package files beside it: the folder of this machine's headers that the
# dependency script links (boost, nlohmann, fmt, and nothing of the C library), checked once.
set(PEMROX_HOST_INCLUDE ${PEMROX_WINDOWS_DEPS}/host-include)
if(NOT EXISTS ${PEMROX_HOST_INCLUDE}/boost/version.hpp)
  message(FATAL_ERROR "${PEMROX_HOST_INCLUDE} is not filled: run scripts/build-windows-deps.sh")
endif()
