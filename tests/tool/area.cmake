# The command-line tool as a user runs it: the test program runs the built tool on real
# descriptors, their twins, audio files and bad files, and reads its report and exit status.
add_dependencies(test_tool usbaudio-sim)
target_compile_definitions(test_tool PRIVATE USBAUDIO_SIM_PROGRAM="$<TARGET_FILE:usbaudio-sim>"
                                             USBAUDIO_REAL_FIXTURES="${USBAUDIO_FIXTURES_DIR}/usb/real")
