# The streaming soak: every duplex case for minutes of virtual time, run by hand (ctest -L soak);
# the presets leave it out, and the ordinary run streams a second of each.
add_test(NAME asio.soak COMMAND test_asio --gtest_filter=Cases/AsioDuplex.*)
set_tests_properties(asio.soak PROPERTIES ENVIRONMENT USBAUDIO_SOAK_FULL=1 LABELS soak TIMEOUT 7200)
# The tool's session and report, which these tests run the driver with.
target_link_libraries(test_asio PRIVATE usbaudio-tool)
