# The unit tests run their units on the USB device object of the device tests' fixture.
target_sources(test_units PRIVATE ${CMAKE_SOURCE_DIR}/tests/usbdevice/UsbDeviceFixture.cpp)
# The unit tests' class 1.0 function parses its AudioControl interface only when a test asks, and
# class 2.0 units run on it until the driver has a class 2.0 function: this program's factory
# table is the seam's (support/seams/FunctionFactorySeam.h).
target_sources(test_units PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support/seams/FunctionFactorySeam.cpp)
