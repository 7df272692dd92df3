# The unit files left out of the Windows build of the unit tests (make test-windows), each for
# what it needs that a Windows machine does not give. Filled from what fails to build there.
set(PEMROX_WINDOWS_UNITS_LEFT_OUT
)
