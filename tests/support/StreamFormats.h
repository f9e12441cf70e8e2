//
// StreamFormats.h: the exact record of the formats a stream's AudioStreaming parse gave it, each
// with its alternate setting, and the expected lists of one alternate setting.
//
#pragma once

#include "config/BuildConfig.h"
#include "model/StreamEngine.h"
#include "usb/stream/UsbAudioStream.h"

#include <gtest/gtest.h>
#include <ksmedia.h>

#include <cstring>
#include <ostream>
#include <vector>

namespace unit_test {

// The order of these values indexes the names table in operator<<, so a new value needs a name
// there too.
enum SubFormat { Pcm, Ac3, WmaPro, Dsd };

struct Format {
    UCHAR alternate;
    USHORT channels;
    ULONG rate;
    USHORT blockAlign, bits, validBits;
    ULONG mask;
    SubFormat subFormat;

    // Compares every field, so EXPECT_EQ on two vectors of Format checks both order and content.
    bool operator==(const Format &o) const
    {
        return alternate == o.alternate && channels == o.channels && rate == o.rate && blockAlign == o.blockAlign &&
               bits == o.bits && validBits == o.validBits && mask == o.mask && subFormat == o.subFormat;
    }
};

// Lets gtest print each Format when an expectation on a vector fails.
inline std::ostream &operator<<(std::ostream &out, const Format &f)
{
    static const char *const names[] = {"PCM", "AC-3", "WMA Pro", "DSD"};
    return out << "{alt " << int(f.alternate) << ", " << f.channels << " ch, " << f.rate << " Hz, align "
               << f.blockAlign << ", bits " << f.bits << "/" << f.validBits << ", mask 0x" << std::hex << f.mask
               << std::dec << ", " << names[f.subFormat] << "}";
}

// The stream's own record of its formats, each with its alternate setting.
struct StreamPeek : public CUsbAudioStream {
    // Reads protected members by casting to this subclass, which declares no data of its own.
    static ULONG InterfaceNumber(CUsbAudioStream *s) { return static_cast<StreamPeek *>(s)->m_InterfaceNumber; }
    static ULONG ProcessorsA(CUsbAudioStream *s)
    {
        CSimpleList *list = static_cast<StreamPeek *>(s)->m_ProcessorListA;
        // A stream without processor list A counts zero.
        return list ? ULONG(list->GetCount()) : 0;
    }
    static std::vector<Format> Formats(CUsbAudioStream *s)
    {
        std::vector<Format> formats;
        // Walks the intrusive list from head->Flink until it comes back to the head, so the result
        // keeps the stream's list order.
        PLIST_ENTRY head = &static_cast<StreamPeek *>(s)->m_FormatNodes;
        for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink) {
            PStreamFormatNode node = CONTAINING_RECORD(e, StreamFormatNode, Links);
            WAVEFORMATEXTENSIBLE w;
            // Copies into a local WAVEFORMATEXTENSIBLE, so the extensible fields are read from the
            // local copy.
            memcpy(&w, &node->Format, sizeof(w));
            EXPECT_EQ(w.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
            EXPECT_EQ(w.Format.cbSize, 22);
            // Average bytes per second must be rate times block align: 48000 Hz with align 8 needs
            // 384000.
            EXPECT_EQ(w.Format.nAvgBytesPerSec, w.Format.nSamplesPerSec * w.Format.nBlockAlign);
            GUID dsd = KSDATAFORMAT_SUBTYPE_PCM;
            // The DSD subformat GUID is the PCM one with Data1 replaced by
            // BuildConfig::DsdSubformatData1.
            dsd.Data1 = BuildConfig::DsdSubformatData1;
            // Anything that is not PCM, AC-3 or DSD counts as WmaPro, and the next check fails the
            // test unless it really is the WMA Pro GUID.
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
    // Reaches the stream through CStreamEngine, so engine must point at a CUsbAudioStream.
    return static_cast<CUsbAudioStream *>(static_cast<CStreamEngine *>(engine));
}

// Formats of one alternate setting: every rate once per subformat, in that order.
inline std::vector<Format> Alternate(UCHAR alt, USHORT channels, USHORT subframe, USHORT validBits, ULONG mask,
                              std::vector<ULONG> rates, std::vector<SubFormat> subFormats = {Pcm})
{
    // Rates form the outer loop and subformats the inner one; block align is channels times
    // subframe and bits is subframe times 8. Two channels, subframe 3, rates {44100, 48000} and
    // {Pcm, Ac3} give align 6, bits 24 and four entries: 44100 PCM, 44100 AC-3, 48000 PCM, 48000
    // AC-3.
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
    // Joins the parts in the order given, matching a stream that lists alternate settings one
    // after another.
    std::vector<Format> all;
    for (auto &p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

} // namespace unit_test
