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

#include <map>
#include <set>

namespace unit_test {


enum SubFormat { Pcm, Ac3, WmaPro, Dsd };

struct Format {
    UCHAR alternate;
    USHORT channels;
    ULONG rate;
    USHORT blockAlign, bits, validBits;
    ULONG mask;
    SubFormat subFormat;

    bool operator==(const Format &o) const
    {
        return alternate == o.alternate && channels == o.channels && rate == o.rate && blockAlign == o.blockAlign &&
               bits == o.bits && validBits == o.validBits && mask == o.mask && subFormat == o.subFormat;
    }
};

inline std::ostream &operator<<(std::ostream &out, const Format &f)
{
    static const char *const names[] = {"PCM", "AC-3", "WMA Pro", "DSD"};
    return out << "{alt " << int(f.alternate) << ", " << f.channels << " ch, " << f.rate << " Hz, align "
               << f.blockAlign << ", bits " << f.bits << "/" << f.validBits << ", mask 0x" << std::hex << f.mask
               << std::dec << ", " << names[f.subFormat] << "}";
}

// The stream's own record of its formats, each with its alternate setting.
struct StreamPeek : public CUsbAudioStream {
    static ULONG InterfaceNumber(CUsbAudioStream *s) { return static_cast<StreamPeek *>(s)->m_InterfaceNumber; }
    static ULONG ProcessorsA(CUsbAudioStream *s)
    {
        CSimpleList *list = static_cast<StreamPeek *>(s)->m_ProcessorListA;
        return list ? ULONG(list->GetCount()) : 0;
    }
    static std::vector<Format> Formats(CUsbAudioStream *s)
    {
        std::vector<Format> formats;
        PLIST_ENTRY head = &static_cast<StreamPeek *>(s)->m_FormatNodes;
        for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink) {
            PStreamFormatNode node = CONTAINING_RECORD(e, StreamFormatNode, Links);
            WAVEFORMATEXTENSIBLE w;
            memcpy(&w, &node->Format, sizeof(w));
            EXPECT_EQ(w.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
            EXPECT_EQ(w.Format.cbSize, 22);
            EXPECT_EQ(w.Format.nAvgBytesPerSec, w.Format.nSamplesPerSec * w.Format.nBlockAlign);
            GUID dsd = KSDATAFORMAT_SUBTYPE_PCM;
            dsd.Data1 = BuildConfig::DsdSubformatData1;
            SubFormat sub = IsEqualGUID(w.SubFormat, KSDATAFORMAT_SUBTYPE_PCM)                      ? Pcm
                            : IsEqualGUID(w.SubFormat, KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL) ? Ac3
                            : IsEqualGUID(w.SubFormat, dsd)                                         ? Dsd
                                                                                                   : WmaPro;
            EXPECT_TRUE(sub != WmaPro || IsEqualGUID(w.SubFormat, KSDATAFORMAT_SUBTYPE_IEC61937_WMA_PRO));
            formats.push_back({node->AlternateSetting, w.Format.nChannels, w.Format.nSamplesPerSec,
                               w.Format.nBlockAlign, w.Format.wBitsPerSample, w.Samples.wValidBitsPerSample,
                               w.dwChannelMask, sub});
        }
        return formats;
    }
};

inline CUsbAudioStream *AsStream(IStreamEngine *engine)
{
    return static_cast<CUsbAudioStream *>(static_cast<CStreamEngine *>(engine));
}

// Formats of one alternate setting: every rate once per subformat, in that order.
inline std::vector<Format> Alternate(UCHAR alt, USHORT channels, USHORT subframe, USHORT validBits, ULONG mask,
                              std::vector<ULONG> rates, std::vector<SubFormat> subFormats = {Pcm})
{
    std::vector<Format> formats;
    for (ULONG rate : rates) {
        for (SubFormat sub : subFormats) {
            formats.push_back({alt, channels, rate, USHORT(channels * subframe), USHORT(subframe * 8), validBits, mask,
                               sub});
        }
    }
    return formats;
}

inline std::vector<Format> Concat(std::vector<std::vector<Format>> parts)
{
    std::vector<Format> all;
    for (auto &p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

//
// An audio function started on a plugged fixture: identification, the AudioControl parse and
// the AudioStreaming parse, as the adapter's start runs them. The function is NewFunction's.
//
class StreamParseTest : public UsbDeviceTest {
protected:
    void TearDown() override
    {
        Release();
        host::SetOsVersion(NTDDI_WIN10);
        UsbDeviceTest::TearDown();
    }

    NTSTATUS Run(const usbsim::Fixture &fixture)
    {
        Release();
        Unplug();
        Plug(fixture);
        host::io::DeviceDescription description;
        description.deviceId = u"USB\\VID_0D8C&PID_1001";
        description.instanceId = u"7&STREAM&0&" + std::u16string(1, char16_t(u'A' + m_plugs++ % 26));
        description.hardwareIds = {description.deviceId};
        host::io::RegisterPhysicalDevice(FunctionalDevice(), description);
        Device().SetPresent(FALSE);
        Device().runUsbStart = true;
        EXPECT_EQ(Device().Init(nullptr, FunctionalDevice(), LowerDevice(), LowerDevice()), STATUS_SUCCESS);
        EXPECT_EQ(Device().ParseConfiguration(), STATUS_SUCCESS);

        const std::vector<uint8_t> &device = fixture.descriptors.device;
        m_function = NewFunction(PUNKNOWN(static_cast<IUsbAudioDevice *>(&Device())), USHORT(device[8] | device[9] << 8),
                                 USHORT(device[10] | device[11] << 8));
        EXPECT_NE(m_function, nullptr);
        m_unknown = PUNKNOWN(static_cast<PNONDELEGATINGUNKNOWN>(m_function));
        m_unknown->AddRef();
        return m_function->Init(nullptr, FunctionalDevice(), LowerDevice(), LowerDevice());
    }

    virtual CUsbAudioFunction *NewFunction(PUNKNOWN outer, USHORT vendorId, USHORT productId)
    {
        return new (NonPagedPoolNx, kUnitTag) CUsbAudioFunction(outer, vendorId, productId);
    }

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

    CUacUnit *Unit(ULONG id)
    {
        ITopoEntity *unit = nullptr;
        EXPECT_EQ(m_function->FindEntityById(id, &unit), STATUS_SUCCESS) << "unit " << id;
        return unit ? static_cast<CUacUnit *>(static_cast<CTopoEntity *>(unit)) : nullptr;
    }

    ULONG OutputNode(ULONG unitId)
    {
        ULONG node = ~0u;
        EXPECT_EQ(Unit(unitId)->GetOutputNodeId(&node), STATUS_SUCCESS);
        return node;
    }

    // The node ids of the units.
    std::set<ULONG> NodesOf(std::vector<ULONG> unitIds)
    {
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
