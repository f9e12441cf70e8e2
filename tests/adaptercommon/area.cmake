# The start tests put audio-function classes of their own in place of the driver's: this
# program's factory table is the seam's (support/seams/FunctionFactorySeam.h).
target_sources(test_adaptercommon PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support/seams/FunctionFactorySeam.cpp)

# The soak: minutes of virtual time per format, run by hand (ctest -L soak); the presets leave it
# out and the ordinary run streams a short span of each.
add_test(NAME adaptercommon.wave_soak COMMAND test_adaptercommon --gtest_filter=Formats/PlaysAndRecords.*)
set_tests_properties(adaptercommon.wave_soak PROPERTIES ENVIRONMENT USBAUDIO_SOAK_FULL=1 LABELS soak TIMEOUT 7200)

# The property fuzz of the started devices' filters over a long run, by hand (ctest -L soak); the
# ordinary run sends a short one. PROPERTY_FUZZ_SEED gives another seed.
add_test(NAME adaptercommon.property_fuzz COMMAND test_adaptercommon --gtest_filter=Devices/DevicePropertyFuzzRun.*)
set_tests_properties(adaptercommon.property_fuzz PROPERTIES ENVIRONMENT PROPERTY_FUZZ_STEPS=300000 LABELS soak
                     TIMEOUT 7200)
# AC-3 over S/PDIF for minutes of virtual time per row, run by hand (ctest -L soak); the ordinary
# run streams seconds.
add_test(NAME adaptercommon.spdif_passthrough_soak COMMAND test_adaptercommon --gtest_filter=Rows/FamilyAAc3PassThroughTest.*)
set_tests_properties(adaptercommon.spdif_passthrough_soak PROPERTIES ENVIRONMENT USBAUDIO_SOAK_FULL=1 LABELS soak
                     TIMEOUT 7200)
# The tool's session and report, which these tests run the driver with.
target_link_libraries(test_adaptercommon PRIVATE usbaudio-tool)
