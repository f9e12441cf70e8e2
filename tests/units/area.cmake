# The unit tests run their units on the USB device object of the device tests' fixture.
target_sources(test_units PRIVATE ${CMAKE_SOURCE_DIR}/tests/usbdevice/UsbDeviceFixture.cpp)
# Class 2.0 devices get the class 1.0 function as the owner of their units
# (support/seams/FunctionFactorySeam.h).
target_sources(test_units PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/seams/FunctionFactorySeam.cpp)
