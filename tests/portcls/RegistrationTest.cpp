//
// PortCls's rules for ports, subdevices and physical connections, on a started fake adapter.
//
#include "StartedAdapter.h"

namespace {

TEST_F(StartedAdapter, SubdeviceNamesAreUniqueAndFreeAgainOnceUnregistered)
{
    PPORT wave = NewPort();
    PPORT uninitialised = NewPort(false);
    // "faketopology" collides with the one subdevice the adapter registered at its start. The
    // other refusals below also leave no entry in the registration log.
    EXPECT_EQ(STATUS_OBJECT_NAME_COLLISION, Register(u"faketopology", wave));
    // The name is free here, so the refusal comes from the port never having been initialised.
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, Register(u"Wave", uninitialised));
    EXPECT_EQ(STATUS_SUCCESS, Register(u"Wave", wave));
    EXPECT_EQ(STATUS_OBJECT_NAME_COLLISION, Register(u"Other", wave));  // a port is one subdevice
    // One topology interface belongs to the adapter's own subdevice and one to "Wave". The refused
    // registrations above enabled none.
    EXPECT_EQ(2u, host::io::EnabledInterfaces(KSCATEGORY_TOPOLOGY).size());

    // Unregistering disables the interfaces and makes the port let go of its miniport, although
    // the driver still holds the port.
    int miniports = fake::Current().miniports;
    // Query adds a reference to the interface, and the Release further down gives it back.
    auto *unregister = Query<IUnregisterSubdevice>(wave, IID_IUnregisterSubdevice);
    EXPECT_EQ(STATUS_SUCCESS, unregister->UnregisterSubdevice(m_fdo, wave));
    // A registration ends only once. A second unregister of the same port finds nothing.
    EXPECT_EQ(STATUS_NOT_FOUND, unregister->UnregisterSubdevice(m_fdo, wave));
    // The miniport count falls by one even though `wave` is still held, so the port has let go of
    // its miniport.
    EXPECT_EQ(miniports - 1, fake::Current().miniports);
    EXPECT_EQ(1u, host::io::EnabledInterfaces(KSCATEGORY_TOPOLOGY).size());
    EXPECT_EQ(std::vector<std::u16string>{fake::kSubdeviceName}, host::portcls::Subdevices(m_fdo));
    unregister->Release();

    // A fresh port can take the name that the unregistered one freed.
    PPORT again = NewPort();
    EXPECT_EQ(STATUS_SUCCESS, Register(u"Wave", again));
    std::vector<std::pair<std::u16string, bool>> log;
    // The log keeps every successful registration and unregistration in order, starting with the
    // adapter's own.
    for (const auto &event : host::portcls::RegistrationLog()) {
        log.emplace_back(event.name, event.registered);
    }
    EXPECT_EQ((std::vector<std::pair<std::u16string, bool>>{
                  {fake::kSubdeviceName, true}, {u"Wave", true}, {u"Wave", false}, {u"Wave", true}}),
              log);
    again->Release();
    wave->Release();
    uninitialised->Release();
}

TEST_F(StartedAdapter, NoMoreSubdevicesThanTheDeviceWasCreatedFor)
{
    // The adapter was added for 20 subdevices and registered one at its start.
    std::vector<PPORT> ports;
    // With i running from 1 to 19, the names are "SubB" to "SubT". These 19 plus the adapter's own
    // subdevice fill all 20 slots.
    for (int i = 1; i < 20; i++) {
        ports.push_back(NewPort());
        EXPECT_EQ(STATUS_SUCCESS, Register(u"Sub" + std::u16string(1, (char16_t)(u'A' + i)), ports.back()));
    }
    PPORT extra = NewPort();
    // This would be the 21st live subdevice.
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, Register(u"Extra", extra));
    // The limit counts live subdevices.
    auto *unregister = Query<IUnregisterSubdevice>(ports[0], IID_IUnregisterSubdevice);
    EXPECT_EQ(STATUS_SUCCESS, unregister->UnregisterSubdevice(m_fdo, ports[0]));
    // The same port that was refused a moment ago now fits in the slot freed by unregistering
    // ports[0].
    EXPECT_EQ(STATUS_SUCCESS, Register(u"Extra", extra));
    unregister->Release();
    extra->Release();
    for (PPORT port : ports) {
        port->Release();
    }
}

TEST_F(StartedAdapter, PhysicalConnectionsJoinPinsOfRegisteredSubdevices)
{
    PPORT wave = NewPort();
    PPORT other = NewPort();
    PPORT unregistered = NewPort();
    ASSERT_EQ(STATUS_SUCCESS, Register(u"Wave", wave));
    ASSERT_EQ(STATUS_SUCCESS, Register(u"Other", other));
    // A port whose registration ended is no subdevice any more.
    ASSERT_EQ(STATUS_SUCCESS, Register(u"Gone", unregistered));
    auto *unregisterSubdevice = Query<IUnregisterSubdevice>(unregistered, IID_IUnregisterSubdevice);
    ASSERT_EQ(STATUS_SUCCESS, unregisterSubdevice->UnregisterSubdevice(m_fdo, unregistered));
    unregisterSubdevice->Release();
    // Ports are told apart by their IUnknown, whichever interface names them.
    PUNKNOWN waveUnknown = Query<IUnknown>(wave, IID_IUnknown);
    auto *waveEvents = Query<IPortEvents>(wave, IID_IPortEvents);

    struct Case {
        const char *what;
        PUNKNOWN from;
        ULONG fromPin;
        PUNKNOWN to;
        ULONG toPin;
        NTSTATUS expected;
    };
    // The cases run in order, and each depends on the ones before it. The second case repeats the
    // first through another interface of `wave`. The reverse direction counts as a different
    // connection.
    const Case cases[] = {
        {"first", wave, 0, other, 0, STATUS_SUCCESS},
        {"the same through other interfaces", waveEvents, 0, other, 0, STATUS_OBJECT_NAME_COLLISION},
        {"the other way", other, 0, waveUnknown, 0, STATUS_SUCCESS},
        {"pin beyond the filter", wave, 1, other, 0, STATUS_INVALID_PARAMETER},
        {"port not registered", wave, 0, unregistered, 0, STATUS_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, PcRegisterPhysicalConnection(m_fdo, c.from, c.fromPin, c.to, c.toPin));
    }
    // Only the first case and the reverse one were stored.
    ASSERT_EQ(2u, host::portcls::PhysicalConnections(m_fdo).size());
    // Entries keep their registration order, and each names the subdevice its port was registered
    // under.
    EXPECT_EQ(u"Wave", host::portcls::PhysicalConnections(m_fdo)[0].fromSubdevice);
    EXPECT_EQ(u"Other", host::portcls::PhysicalConnections(m_fdo)[0].toSubdevice);

    // Any port answers IUnregisterPhysicalConnection: the search is device-wide.
    auto *unregister = Query<IUnregisterPhysicalConnection>(unregistered, IID_IUnregisterPhysicalConnection);
    // This connection was registered through `wave` and is found through `waveUnknown`, because
    // the lookup compares identities.
    EXPECT_EQ(STATUS_SUCCESS, unregister->UnregisterPhysicalConnection(m_fdo, waveUnknown, 0, other, 0));
    // The first call already removed this connection.
    EXPECT_EQ(STATUS_NOT_FOUND, unregister->UnregisterPhysicalConnection(m_fdo, wave, 0, other, 0));
    EXPECT_EQ(STATUS_SUCCESS, unregister->UnregisterPhysicalConnection(m_fdo, other, 0, wave, 0));
    EXPECT_TRUE(host::portcls::PhysicalConnections(m_fdo).empty());

    unregister->Release();
    waveEvents->Release();
    waveUnknown->Release();
    unregistered->Release();
    other->Release();
    wave->Release();
}

TEST_F(StartedAdapter, PortsReportTheirVersionAndAreInitialisedOnce)
{
    PPORT unknownClass = nullptr;
    // KSCATEGORY_AUDIO is not a port class. The call fails and leaves the out pointer null.
    EXPECT_EQ(STATUS_NOT_SUPPORTED, PcNewPort(&unknownClass, KSCATEGORY_AUDIO));
    EXPECT_EQ(nullptr, unknownClass);
    PPORT port = NewPort();
    auto *version = Query<IPortClsVersion>(port, IID_IPortClsVersion);
    EXPECT_GE(version->GetVersion(), (DWORD)kVersionWin2K_UAAQFE);
    // An existing version interface reports the new version straight away, so the value is read on
    // each call.
    host::portcls::SetVersion(kVersionWinXPSP1);
    EXPECT_EQ((DWORD)kVersionWinXPSP1, version->GetVersion());
    version->Release();
    host::portcls::SetVersionInterfaceOffered(false);
    PVOID none = nullptr;
    // While the interface is withheld, the query fails and clears the out pointer.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, port->QueryInterface(IID_IPortClsVersion, &none));
    EXPECT_EQ(nullptr, none);
    host::portcls::SetVersionInterfaceOffered(true);

    // Every IUnknown query gives the same pointer.
    PUNKNOWN first = Query<IUnknown>(port, IID_IUnknown);
    auto *events = Query<IPortEvents>(port, IID_IPortEvents);
    PUNKNOWN second = Query<IUnknown>(events, IID_IUnknown);
    EXPECT_EQ(first, second);
    second->Release();
    events->Release();
    first->Release();

    PPORT other = NewPort(false);
    // The port was initialised by NewPort, so a second Init is refused whatever miniport it is
    // given.
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, port->Init(m_fdo, nullptr, other, other, nullptr));
    other->Release();
    // Registered, so that removal breaks the reference cycle between the port and its miniport.
    EXPECT_EQ(STATUS_SUCCESS, Register(u"Versioned", port));
    port->Release();
}

} // namespace
