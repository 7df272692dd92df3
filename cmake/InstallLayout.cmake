# Where `cmake --install` and the package put the agent's files, relative to the prefix. The agent
# finds its plugins and data from its own executable through these, so any prefix works.
set(PEMROX_INSTALL_BIN_DIR bin)
set(PEMROX_INSTALL_PLUGIN_DIR lib/pemrox)  # what the agent loads (the tray plugin)
set(PEMROX_INSTALL_DATA_DIR share/pemrox)  # unnamed.ico, the samples
file(RELATIVE_PATH PEMROX_PLUGIN_DIR_FROM_BIN /p/${PEMROX_INSTALL_BIN_DIR}
     /p/${PEMROX_INSTALL_PLUGIN_DIR})
file(RELATIVE_PATH PEMROX_DATA_DIR_FROM_BIN /p/${PEMROX_INSTALL_BIN_DIR}
     /p/${PEMROX_INSTALL_DATA_DIR})
