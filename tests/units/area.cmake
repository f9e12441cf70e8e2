# The unit tests run their units on the USB device object of the device tests' fixture.
target_sources(test_units PRIVATE ${CMAKE_SOURCE_DIR}/tests/usbdevice/UsbDeviceFixture.cpp)
# Class 2.0 units run on the class 1.0 function until the driver has a class 2.0 one: this
# program's factory table is the seam's (support/seams/FunctionFactorySeam.h).
target_sources(test_units PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support/seams/FunctionFactorySeam.cpp)
