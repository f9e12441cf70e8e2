//
// StreamParseFixture.h: an audio function started on a plugged fixture, and the exact record of
// the formats, paths and software nodes its AudioStreaming parse gave each stream engine.
//
#pragma once

#include "UnitFixture.h"

#include "config/BuildConfig.h"
#include "usb/stream/UsbAudioStream.h"

#include <host/System.h>
#include <ksmedia.h>
#include <support/StreamFormats.h>

#include <map>
#include <set>

namespace unit_test {

//
// An audio function started on a plugged fixture: identification, the AudioControl parse and
// the AudioStreaming parse, as the adapter's start runs them. The function is NewFunction's.
//
class StreamParseTest : public UsbDeviceTest {
protected:
    // Releases the function before the base tear-down, then puts the simulated OS version back to
    // NTDDI_WIN10 so the next test starts from it.
    void TearDown() override
    {
        Release();
        host::SetOsVersion(NTDDI_WIN10);
        UsbDeviceTest::TearDown();
    }

    // Runs the steps in a fixed order. It releases any earlier function, replugs the fixture and
    // registers the physical device. It then inits the device and parses its configuration before
    // creating the function. The returned status is that of the function's Init, so a test can
    // expect a refusal there.
    NTSTATUS Run(const usbsim::Fixture &fixture)
    {
        Release();
        Unplug();
        Plug(fixture);
        host::io::DeviceDescription description;
        description.deviceId = u"USB\\VID_0D8C&PID_1001";
        // The suffix letter cycles from A to Z with each run, so consecutive runs register
        // distinct instance ids. The 27th run reuses A.
        description.instanceId = u"7&STREAM&0&" + std::u16string(1, char16_t(u'A' + m_plugs++ % 26));
        description.hardwareIds = {description.deviceId};
        host::io::RegisterPhysicalDevice(FunctionalDevice(), description);
        Device().SetPresent(FALSE);
        Device().runUsbStart = true;
        EXPECT_EQ(Device().Init(nullptr, FunctionalDevice(), LowerDevice(), LowerDevice()), STATUS_SUCCESS);
        EXPECT_EQ(Device().ParseConfiguration(), STATUS_SUCCESS);

        const std::vector<uint8_t> &device = fixture.descriptors.device;
        // Bytes 8-9 and 10-11 of the device descriptor are idVendor and idProduct, little-endian.
        // For example, 0x8C, 0x0D gives 0x0D8C.
        m_function = NewFunction(PUNKNOWN(static_cast<IUsbAudioDevice *>(&Device())), USHORT(device[8] | device[9] << 8),
                                 USHORT(device[10] | device[11] << 8));
        EXPECT_NE(m_function, nullptr);
        // The reference is taken through the non-delegating interface, so it counts on the
        // function itself rather than on the outer device object.
        m_unknown = PUNKNOWN(static_cast<PNONDELEGATINGUNKNOWN>(m_function));
        m_unknown->AddRef();
        return m_function->Init(nullptr, FunctionalDevice(), LowerDevice(), LowerDevice());
    }

    // Virtual, so a derived fixture can start a subclass of the function in place of the plain
    // one.
    virtual CUsbAudioFunction *NewFunction(PUNKNOWN outer, USHORT vendorId, USHORT productId)
    {
        return new (NonPagedPoolNx, kUnitTag) CUsbAudioFunction(outer, vendorId, productId);
    }

    // Can be called with no function held. It drops the one reference that Run took and clears
    // both pointers, so neither is used after the object may be gone.
    void Release()
    {
        if (m_unknown) {
            m_unknown->Release();
        }
        m_unknown = nullptr;
        m_function = nullptr;
    }

    CUsbAudioFunction &Function() { return *m_function; }

    std::vector<CUsbAudioStream *> Streams()
    {
        std::vector<CUsbAudioStream *> streams;
        for (ULONG i = 0; i < m_function->GetEngineCount(); i++) {
            IStreamEngine *engine = nullptr;
            EXPECT_EQ(m_function->GetEngine(i, &engine), STATUS_SUCCESS);
            streams.push_back(AsStream(engine));
        }
        return streams;
    }

    // Expects exactly one stream on the interface. With none it returns null, and with two it
    // returns the last one found.
    CUsbAudioStream *StreamOn(ULONG interfaceNumber)
    {
        CUsbAudioStream *found = nullptr;
        for (CUsbAudioStream *s : Streams()) {
            if (StreamPeek::InterfaceNumber(s) == interfaceNumber) {
                EXPECT_EQ(found, nullptr) << "two streams on interface " << interfaceNumber;
                found = s;
            }
        }
        EXPECT_NE(found, nullptr) << "no stream on interface " << interfaceNumber;
        return found;
    }

    // Found entities are cast through CTopoEntity, the class the function's entities derive from.
    // A failed lookup gives null.
    CUacUnit *Unit(ULONG id)
    {
        ITopoEntity *unit = nullptr;
        EXPECT_EQ(m_function->FindEntityById(id, &unit), STATUS_SUCCESS) << "unit " << id;
        return unit ? static_cast<CUacUnit *>(static_cast<CTopoEntity *>(unit)) : nullptr;
    }

    ULONG OutputNode(ULONG unitId)
    {
        // ~0u stays in place if GetOutputNodeId fails to write a node id.
        ULONG node = ~0u;
        EXPECT_EQ(Unit(unitId)->GetOutputNodeId(&node), STATUS_SUCCESS);
        return node;
    }

    // The node ids of the units.
    std::set<ULONG> NodesOf(std::vector<ULONG> unitIds)
    {
        // Node ids from several units are merged into one set, so ids the units share count once.
        std::set<ULONG> ids;
        for (ULONG id : unitIds) {
            for (const NodeView &n : Nodes(Unit(id))) {
                ids.insert(n.id);
            }
        }
        return ids;
    }

    static std::map<ULONG, ITopoEntity *> Path(CUsbAudioStream *s)
    {
        // The map is keyed by entity id, so the path comes back in id order, and a repeated id
        // keeps the last terminal seen.
        std::map<ULONG, ITopoEntity *> path;
        for (ULONG i = 0; i < s->GetTerminalCount(); i++) {
            ITopoEntity *e = nullptr;
            EXPECT_EQ(s->GetTerminal(i, &e), STATUS_SUCCESS);
            path[e->GetId()] = e;
        }
        return path;
    }

    static std::set<ULONG> Ids(const std::map<ULONG, ITopoEntity *> &path)
    {
        std::set<ULONG> ids;
        for (const auto &entry : path) {
            ids.insert(entry.first);
        }
        return ids;
    }

    // The path's entities that no unit built: the software nodes.
    std::vector<ITopoEntity *> SoftwareNodes(CUsbAudioStream *s)
    {
        // Gathers the node ids of every unit the function built. Any path entity whose id is not
        // among them is reported as a software node.
        std::set<ULONG> unitNodes;
        for (ULONG i = 0; i < m_function->GetUnitCount(); i++) {
            ITopoEntity *unit = nullptr;
            EXPECT_EQ(m_function->GetUnit(i, &unit), STATUS_SUCCESS);
            for (const NodeView &n : Nodes(static_cast<CUacUnit *>(static_cast<CTopoEntity *>(unit)))) {
                unitNodes.insert(n.id);
            }
        }
        std::vector<ITopoEntity *> software;
        for (const auto &entry : Path(s)) {
            if (!unitNodes.count(entry.first)) {
                software.push_back(entry.second);
            }
        }
        return software;
    }

    CUsbAudioFunction *m_function = nullptr;
    PUNKNOWN m_unknown = nullptr;
    int m_plugs = 0;
};

} // namespace unit_test
