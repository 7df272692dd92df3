# `cmake --install` into any prefix, and the Debian package (`make package`, CPack):
#   bin/                 pemrox-agent, pemrox-pack
#   lib/pemrox/          the tray plugin; pemrox-session, which starts the agent on the user's
#                        data folder for the two entries below
#   share/pemrox/        unnamed.ico, the samples (examples/)
#   lib/systemd/user/    pemrox-agent.service
#   /etc/xdg/autostart/  pemrox-agent.desktop (<prefix>/etc/xdg/autostart for prefixes but /usr)
install(TARGETS pemrox-agent RUNTIME DESTINATION ${PEMROX_INSTALL_BIN_DIR})
if(TARGET pemrox-pack)
  install(TARGETS pemrox-pack RUNTIME DESTINATION ${PEMROX_INSTALL_BIN_DIR})
endif()
if(TARGET pemrox-tray)
  install(TARGETS pemrox-tray LIBRARY DESTINATION ${PEMROX_INSTALL_PLUGIN_DIR})
endif()
install(FILES assets/unnamed.ico DESTINATION ${PEMROX_INSTALL_DATA_DIR})
if(EXISTS ${PROJECT_SOURCE_DIR}/examples)
  install(DIRECTORY examples/ DESTINATION ${PEMROX_INSTALL_DATA_DIR}/examples)
endif()
install(FILES README.md packaging/copyright DESTINATION share/doc/pemrox-agent)
# The unit, the autostart entry and pemrox-session name absolute paths under the prefix, which
# is known only at install time.
install(CODE "
  set(PEMROX_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(PEMROX_BINARY_DIR \"${PROJECT_BINARY_DIR}\")
  set(PEMROX_INSTALL_BIN_DIR \"${PEMROX_INSTALL_BIN_DIR}\")
  set(PEMROX_INSTALL_PLUGIN_DIR \"${PEMROX_INSTALL_PLUGIN_DIR}\")
  set(PEMROX_INSTALL_DATA_DIR \"${PEMROX_INSTALL_DATA_DIR}\")
  include(\"${PROJECT_SOURCE_DIR}/packaging/install-session.cmake\")")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pemrox-agent)
set(CPACK_PACKAGE_VENDOR pemrox)
# The version the agent reports (health check, --version) is the package's.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/config/version.hpp version_line
     REGEX "kVersion = \"[0-9.]+\"")
string(REGEX MATCH "[0-9][0-9.]*" CPACK_PACKAGE_VERSION "${version_line}")
string(REPLACE "." ";" version_parts "${CPACK_PACKAGE_VERSION}")
list(GET version_parts 0 CPACK_PACKAGE_VERSION_MAJOR)
list(GET version_parts 1 CPACK_PACKAGE_VERSION_MINOR)
list(GET version_parts 2 CPACK_PACKAGE_VERSION_PATCH)
set(CPACK_PACKAGE_CONTACT "pemrox <support@pemrox.com>"
    CACHE STRING "Maintainer of the Debian package")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local automation agent of the pemrox web console")
# The extended description (CPack puts the summary above it).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "One background process per user: it serves the web console's HTTP and
WebSocket API on port 8008, keeps workflows and the execution log in SQLite,
and runs encrypted Python task scripts in fresh child processes. A systemd
user unit or the desktop's autostart entry starts it in the data folder
~/.local/share/pemrox.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Absolute destinations (/etc/xdg/autostart) land in the package, never on this machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Libraries from the binaries themselves (dpkg-shlibdeps); the interpreter for task scripts.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-pip, xdg-utils")
set(pemrox_conffiles ${PROJECT_BINARY_DIR}/debian-control/conffiles)
file(WRITE ${pemrox_conffiles} "/etc/xdg/autostart/pemrox-agent.desktop\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pemrox_conffiles})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
