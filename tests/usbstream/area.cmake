# The stream tests run their streams on the USB device object of the device tests' fixture.
target_sources(test_usbstream PRIVATE ${CMAKE_SOURCE_DIR}/tests/usbdevice/UsbDeviceFixture.cpp)
