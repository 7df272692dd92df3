# Runs at install time, when the prefix is known: the systemd user unit, the desktop's autostart
# entry and the script both start the agent through. PEMROX_* are set by cmake/Packaging.cmake.
set(prefix "${CMAKE_INSTALL_PREFIX}")
set(PLUGIN_DIR "${prefix}/${PEMROX_INSTALL_PLUGIN_DIR}")
set(DATA_DIR "${prefix}/${PEMROX_INSTALL_DATA_DIR}")
file(RELATIVE_PATH SESSION_TO_BIN "${PLUGIN_DIR}" "${prefix}/${PEMROX_INSTALL_BIN_DIR}")
# The system-wide autostart folder is /etc/xdg/autostart for a /usr prefix.
if(prefix STREQUAL "/usr")
  set(autostart_dir "/etc/xdg/autostart")
else()
  set(autostart_dir "${prefix}/etc/xdg/autostart")
endif()

# One staging folder per destination: a package build and a plain install may run side by side.
string(MD5 tag "$ENV{DESTDIR}${prefix}")
set(stage "${PEMROX_BINARY_DIR}/session-files/${tag}")
file(MAKE_DIRECTORY "${stage}")
foreach(name pemrox-session pemrox-agent.service pemrox-agent.desktop)
  configure_file("${PEMROX_SOURCE_DIR}/packaging/${name}.in" "${stage}/${name}" @ONLY)
endforeach()
file(INSTALL DESTINATION "${PLUGIN_DIR}" TYPE PROGRAM FILES "${stage}/pemrox-session")
file(INSTALL DESTINATION "${prefix}/lib/systemd/user" TYPE FILE
     FILES "${stage}/pemrox-agent.service")
file(INSTALL DESTINATION "${autostart_dir}" TYPE FILE FILES "${stage}/pemrox-agent.desktop")

# The Debian changelog, compressed as the package's documentation wants it (no name, no time).
execute_process(COMMAND gzip -9nc "${PEMROX_SOURCE_DIR}/packaging/changelog"
                OUTPUT_FILE "${stage}/changelog.gz" COMMAND_ERROR_IS_FATAL ANY)
file(INSTALL DESTINATION "${prefix}/share/doc/pemrox-agent" TYPE FILE
     FILES "${stage}/changelog.gz")
