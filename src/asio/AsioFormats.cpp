//
// AsioFormats.cpp
//
// The format-list tests of the ASIO interface. A format is PCM when its SubFormat is
// KSDATAFORMAT_SUBTYPE_PCM and DSD when it is the build's DSD subformat.
//
#include "asio/AsioFormats.h"
#include "asio/AsioPrivate.h"
#include "config/BuildConfig.h"

#include <ksmedia.h>

static BOOLEAN IsPcmFormat(_In_ const WAVEFORMATEXTENSIBLE *Format)
{
    return IsEqualGUID(Format->SubFormat, KSDATAFORMAT_SUBTYPE_PCM) ? TRUE : FALSE;
}

// Copies the PCM subtype GUID and replaces only Data1 with the build's value; the remaining fields
// stay those of PCM.
static BOOLEAN IsDsdFormat(_In_ const WAVEFORMATEXTENSIBLE *Format)
{
    // The DSD subformat shares the tail of the subtypes derived from format tags.
    GUID dsd = KSDATAFORMAT_SUBTYPE_PCM;
    dsd.Data1 = BuildConfig::DsdSubformatData1;
    return IsEqualGUID(Format->SubFormat, dsd) ? TRUE : FALSE;
}

// An unknown kind matches no format, so GetMaxChannels returns 0 and the Supports tests return
// FALSE.
static BOOLEAN IsFormatOfKind(_In_ const WAVEFORMATEXTENSIBLE *Format, _In_ ULONG FormatKind)
{
    switch (FormatKind)
    {
    case ASIO_FORMAT_KIND_PCM:
        return IsPcmFormat(Format);
    case ASIO_FORMAT_KIND_DSD:
        return IsDsdFormat(Format);
    default:
        return FALSE;
    }
}

//
// TRUE when the DSD format carries the one-bit rate. A 16-bit format packs sixteen one-bit
// samples per frame; any other packs wBitsPerSample per channel pair. A format that names no
// bits, or fewer than two channels without being 16-bit, matches no rate.
//
static BOOLEAN IsDsdRateOf(_In_ const WAVEFORMATEXTENSIBLE *Format, _In_ ULONG Rate)
{
    ULONG bits = Format->Format.wBitsPerSample;
    if (bits == 16)
    {
        // Example: a one-bit rate of 2822400 matches a 16-bit format with nSamplesPerSec 176400.
        return Format->Format.nSamplesPerSec == Rate / 16;
    }
    ULONG channelPairs = Format->Format.nChannels / 2;
    if (bits == 0 || channelPairs == 0)
    {
        return FALSE;
    }
    // Example: 8 bits and 2 channels make one pair, so 2822400 / 8 / 1 = 352800. The integer
    // division truncates rates that do not divide evenly.
    return Format->Format.nSamplesPerSec == Rate / bits / channelPairs;
}

// Returns the widest channel count among this engine's formats of the given kind; formats that
// GetFormat cannot read are skipped, and the result is 0 when none match.
static ULONG GetMaxChannels(_In_ PSTREAMENGINE Engine, _In_ ULONG FormatKind)
{
    PAGED_CODE();

    ULONG maxChannels = 0;
    ULONG count = Engine->GetFormatCount();
    for (ULONG index = 0; index < count; index++)
    {
        WAVEFORMATEXTENSIBLE format;
        if (NT_SUCCESS(Engine->GetFormat(index, &format)) && IsFormatOfKind(&format, FormatKind) &&
            format.Format.nChannels > maxChannels)
        {
            maxChannels = format.Format.nChannels;
        }
    }
    return maxChannels;
}

ULONG GetMaxPcmChannels(_In_ PSTREAMENGINE Engine)
{
    PAGED_CODE();

    return GetMaxChannels(Engine, ASIO_FORMAT_KIND_PCM);
}

ULONG GetMaxDsdChannels(_In_ PSTREAMENGINE Engine)
{
    PAGED_CODE();

    return GetMaxChannels(Engine, ASIO_FORMAT_KIND_DSD);
}

// TRUE at the first readable format of the kind.
BOOLEAN SupportsFormatKind(_In_ PSTREAMENGINE Engine, _In_ ULONG FormatKind)
{
    PAGED_CODE();

    ULONG count = Engine->GetFormatCount();
    for (ULONG index = 0; index < count; index++)
    {
        WAVEFORMATEXTENSIBLE format;
        if (NT_SUCCESS(Engine->GetFormat(index, &format)) && IsFormatOfKind(&format, FormatKind))
        {
            return TRUE;
        }
    }
    return FALSE;
}

BOOLEAN SupportsSampleRate(_In_ PSTREAMENGINE Engine, _In_ ULONG FormatKind, _In_ ULONG Rate)
{
    PAGED_CODE();

    ULONG count = Engine->GetFormatCount();
    for (ULONG index = 0; index < count; index++)
    {
        WAVEFORMATEXTENSIBLE format;
        if (!NT_SUCCESS(Engine->GetFormat(index, &format)) || !IsFormatOfKind(&format, FormatKind))
        {
            continue;
        }
        // PCM needs an exact nSamplesPerSec match; DSD compares the one-bit rate through
        // IsDsdRateOf.
        BOOLEAN match = FormatKind == ASIO_FORMAT_KIND_PCM ? format.Format.nSamplesPerSec == Rate
                                                           : IsDsdRateOf(&format, Rate);
        if (match)
        {
            return TRUE;
        }
    }
    return FALSE;
}

// Gathers sample-type flags from every readable format regardless of subformat, so DSD formats add
// flags too. Widths other than 16, 24 and 32 add nothing.
ULONG CollectSampleTypes(_In_ PSTREAMENGINE Engine)
{
    PAGED_CODE();

    ULONG flags = 0;
    ULONG count = Engine->GetFormatCount();
    for (ULONG index = 0; index < count; index++)
    {
        WAVEFORMATEXTENSIBLE format;
        if (!NT_SUCCESS(Engine->GetFormat(index, &format)))
        {
            continue;
        }
        switch (format.Format.wBitsPerSample)
        {
        case 16:
            flags |= ASIO_TYPE_FLAG_INT16;
            break;
        case 24:
            flags |= ASIO_TYPE_FLAG_INT24;
            break;
        case 32:
            if (format.Samples.wValidBitsPerSample == 16)
            {
                flags |= ASIO_TYPE_FLAG_INT32_16;
            }
            else if (format.Samples.wValidBitsPerSample == 24)
            {
                flags |= ASIO_TYPE_FLAG_INT32_24;
            }
            else
            {
                // A 32-bit container whose valid bits are neither 16 nor 24, including 0 and 32,
                // counts as full INT32.
                flags |= ASIO_TYPE_FLAG_INT32;
            }
            break;
        default:
            break;
        }
    }
    return flags;
}
