# The stream tests run their streams on the USB device object of the device tests' fixture.
target_sources(test_usbstream PRIVATE ${CMAKE_SOURCE_DIR}/tests/usbdevice/UsbDeviceFixture.cpp)
# The removal cycles start the driver with a class 1.0 function that has the headset's terminals.
target_sources(test_usbstream PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/seams/FunctionFactorySeam.cpp)

# The soak: the full spans of the soak table, run by hand (ctest -L soak); the presets leave it
# out, and the ordinary run streams a short span of each row.
add_test(NAME usbstream.soak COMMAND test_usbstream --gtest_filter=Rows/SoakTest.*)
set_tests_properties(usbstream.soak PROPERTIES ENVIRONMENT USBAUDIO_SOAK_FULL=1 LABELS soak TIMEOUT 7200)
add_test(NAME usbstream.removal_soak COMMAND test_usbstream --gtest_filter=RemovalCycleTest.*)
set_tests_properties(usbstream.removal_soak PROPERTIES ENVIRONMENT USBAUDIO_SOAK_FULL=1 LABELS soak TIMEOUT 7200)
add_test(NAME usbstream.uac2_drift_soak COMMAND test_usbstream --gtest_filter=Rows/Uac2DriftTest.*)
set_tests_properties(usbstream.uac2_drift_soak PROPERTIES ENVIRONMENT USBAUDIO_SOAK_FULL=1 LABELS soak TIMEOUT 14400)
# The tool's session and report, which these tests run the driver with.
target_link_libraries(test_usbstream PRIVATE usbaudio-tool)
