# The unit tests run their units on the USB device object of the device tests' fixture.
target_sources(test_units PRIVATE ${CMAKE_SOURCE_DIR}/tests/usbdevice/UsbDeviceFixture.cpp)
