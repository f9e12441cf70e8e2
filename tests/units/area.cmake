# The unit tests run their units on the USB device object of the device tests' fixture.
target_sources(test_units PRIVATE ${CMAKE_SOURCE_DIR}/tests/usbdevice/UsbDeviceFixture.cpp)
# The unit tests' class 1.0 function parses its AudioControl interface only when a test asks:
# the program's factory table is the seam's (support/seams/FunctionFactorySeam.h).
target_sources(test_units PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/seams/FunctionFactorySeam.cpp)
