# The wave-subdevice tests answer PortCls's port creation and registration calls with test
# doubles (FakePortCls.cpp): the linker sends the driver's calls to the __wrap_ versions. The same
# installation against the PortCls stand-in itself runs in tests/portcls (WaveInstallTest.cpp).
target_link_options(test_engine PRIVATE
  -Wl,--wrap=PcNewPort
  -Wl,--wrap=PcRegisterSubdevice
  -Wl,--wrap=PcRegisterPhysicalConnection)
