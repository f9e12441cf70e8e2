//
// WaveFormats.cpp
//
// The formats of the wave filter: the data-range intersection, the check of a stream's data format
// and the signal-processing mode named by its attribute list. Every format handed out is one the
// engine lists.
//
#include "ks/MiniportWaveCyclic.h"

// Where the wave format of a data format lies.
#define WAVE_FORMAT_OFFSET          sizeof(KSDATAFORMAT)
#define WAVE_FORMAT_OFFSET_PADDED   (sizeof(KSDATAFORMAT) + 8)

#define ROUND_UP_8(x)   (((x) + 7) & ~ULONG(7))

NTSTATUS CMiniportWaveCyclic::ResolveFormat(_Inout_ PWAVEFORMATEXTENSIBLE Format)
{
    PAGED_CODE();

    ULONG count = m_Engine->GetFormatCount();
    for (ULONG index = 0; index < count; index++) {
        WAVEFORMATEXTENSIBLE listed;
        if (NT_SUCCESS(m_Engine->GetFormat(index, &listed)) &&
            listed.Format.nChannels == Format->Format.nChannels &&
            listed.Format.nSamplesPerSec == Format->Format.nSamplesPerSec &&
            listed.Samples.wValidBitsPerSample == Format->Samples.wValidBitsPerSample &&
            IsEqualGUID(listed.SubFormat, Format->SubFormat)) {
            *Format = listed;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NO_MATCH;
}

//
// The result is a 104-byte KSDATAFORMAT_WAVEFORMATEXTENSIBLE without an attribute list. A wildcard
// specifier gets the widest format of this filter's range, any other the narrowest of both ranges;
// either must be a format the engine lists.
//
STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclic::DataRangeIntersection(_In_ ULONG PinId,
                                                                   _In_ PKSDATARANGE DataRange,
                                                                   _In_ PKSDATARANGE MatchingDataRange,
                                                                   _In_ ULONG OutputBufferLength,
                                                                   _Out_opt_ PVOID ResultantFormat,
                                                                   _Out_ PULONG ResultantFormatLength)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(PinId);

    if (DataRange == NULL || MatchingDataRange == NULL || ResultantFormatLength == NULL ||
        m_Engine == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!IsEqualGUID(DataRange->MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) {
        return STATUS_NO_MATCH;
    }

    BOOLEAN subFormatListed = FALSE;
    ULONG count = m_Engine->GetFormatCount();
    for (ULONG index = 0; index < count && !subFormatListed; index++) {
        WAVEFORMATEXTENSIBLE listed;
        subFormatListed = NT_SUCCESS(m_Engine->GetFormat(index, &listed)) &&
                          IsEqualGUID(listed.SubFormat, DataRange->SubFormat);
    }
    // Only this filter's streaming ranges carry the audio bounds.
    if (!subFormatListed || MatchingDataRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
        return STATUS_NO_MATCH;
    }

    BOOLEAN wildcard = IsEqualGUID(DataRange->Specifier, GUID_NULL);
    if (!wildcard && IsEqualGUID(DataRange->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND)) {
        return STATUS_NOT_SUPPORTED;
    }
    if (OutputBufferLength == 0) {
        *ResultantFormatLength = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (OutputBufferLength < sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE)) {
        return STATUS_BUFFER_TOO_SMALL;
    }

    PKSDATARANGE_AUDIO own = PKSDATARANGE_AUDIO(MatchingDataRange);
    PKSDATARANGE_AUDIO client = PKSDATARANGE_AUDIO(DataRange);
    if (!wildcard) {
        if (DataRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
            return STATUS_INVALID_PARAMETER;
        }
        if (client->MinimumSampleFrequency > own->MaximumSampleFrequency ||
            client->MaximumSampleFrequency < own->MinimumSampleFrequency ||
            client->MinimumBitsPerSample > own->MaximumBitsPerSample ||
            client->MaximumBitsPerSample < own->MinimumBitsPerSample) {
            return STATUS_NO_MATCH;
        }
    }
    if (ResultantFormat == NULL) {
        return STATUS_INVALID_PARAMETER;
    }

    KSDATAFORMAT_WAVEFORMATEXTENSIBLE result;
    RtlZeroMemory(&result, sizeof(result));
    PWAVEFORMATEXTENSIBLE wave = &result.WaveFormatExt;
    wave->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave->Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    // The subformat is the client's, which the port paired with an equal one of this filter.
    wave->SubFormat = DataRange->SubFormat;
    if (wildcard) {
        RtlCopyMemory(&result.DataFormat, &own->DataRange, sizeof(KSDATAFORMAT));
        wave->Format.nChannels = USHORT(own->MaximumChannels);
        wave->Format.nSamplesPerSec = own->MaximumSampleFrequency;
        wave->Format.wBitsPerSample = USHORT(own->MaximumBitsPerSample);
        wave->Samples.wValidBitsPerSample = USHORT(own->MaximumBitsPerSample);
        wave->Format.nBlockAlign = USHORT(wave->Format.nChannels * wave->Format.wBitsPerSample / 8);
        wave->Format.nAvgBytesPerSec = wave->Format.nBlockAlign * wave->Format.nSamplesPerSec;
    } else {
        RtlCopyMemory(&result.DataFormat, &client->DataRange, sizeof(KSDATAFORMAT));
        result.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        wave->Format.nChannels = USHORT(min(client->MaximumChannels, own->MaximumChannels));
        wave->Format.nSamplesPerSec = min(client->MaximumSampleFrequency, own->MaximumSampleFrequency);
        wave->Samples.wValidBitsPerSample = USHORT(min(client->MaximumBitsPerSample, own->MaximumBitsPerSample));
    }

    NTSTATUS ntStatus = ResolveFormat(wave);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }

    // The result holds no attribute list, whatever the range it was copied from carried.
    result.DataFormat.Flags &= ~ULONG(KSDATAFORMAT_ATTRIBUTES);
    result.DataFormat.FormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
    result.DataFormat.SampleSize = wildcard ? 0 : wave->Format.nBlockAlign;
    RtlCopyMemory(ResultantFormat, &result, sizeof(result));
    *ResultantFormatLength = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
    return STATUS_SUCCESS;
}

//
// The wave format lies right after the KSDATAFORMAT, or 8 bytes further in a 90- or 96-byte
// format. An extensible wave format must lie whole inside FormatSize.
//
NTSTATUS CMiniportWaveCyclic::ValidateFormat(_In_opt_ PKSDATAFORMAT DataFormat, _Out_ PWAVEFORMATEX *WaveFormat)
{
    PAGED_CODE();

    *WaveFormat = NULL;
    if (DataFormat == NULL || m_Engine == NULL ||
        DataFormat->FormatSize < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX) ||
        !IsEqualGUID(DataFormat->MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) {
        return STATUS_INVALID_PARAMETER;
    }

    BOOLEAN attributes = (DataFormat->Flags & KSDATAFORMAT_ATTRIBUTES) ? TRUE : FALSE;
    ULONG size = DataFormat->FormatSize;
    ULONG offset;
    if (size == sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) ||
        size == (attributes ? 88 : sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX))) {
        offset = WAVE_FORMAT_OFFSET;
    } else if (size == (attributes ? 96 : 90)) {
        offset = WAVE_FORMAT_OFFSET_PADDED;
    } else {
        return STATUS_INVALID_PARAMETER;
    }

    PWAVEFORMATEX waveFormat = PWAVEFORMATEX(PUCHAR(DataFormat) + offset);
    if (size - offset < sizeof(WAVEFORMATEX) ||
        (waveFormat->wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
         sizeof(WAVEFORMATEX) + ULONG(waveFormat->cbSize) > size - offset)) {
        return STATUS_INVALID_PARAMETER;
    }

    NTSTATUS ntStatus = m_Engine->MatchFormat(waveFormat);
    if (!NT_SUCCESS(ntStatus)) {
        return STATUS_INVALID_PARAMETER;
    }
    *WaveFormat = waveFormat;
    return ntStatus;
}

//
// The attribute list follows the data format at its size rounded up to 8 and is bounded by its
// own Size; the port has checked that it lies inside the request.
//
NTSTATUS CMiniportWaveCyclic::ReadSignalProcessingMode(_In_ PKSDATAFORMAT DataFormat, _Out_ GUID *Mode)
{
    PAGED_CODE();

    *Mode = AUDIO_SIGNALPROCESSINGMODE_RAW;

    PKSMULTIPLE_ITEM list = PKSMULTIPLE_ITEM(PUCHAR(DataFormat) + ROUND_UP_8(DataFormat->FormatSize));
    if (list->Size < sizeof(KSMULTIPLE_ITEM)) {
        return STATUS_INVALID_PARAMETER;
    }

    ULONG left = list->Size - sizeof(KSMULTIPLE_ITEM);
    PUCHAR position = PUCHAR(list + 1);
    for (ULONG i = 0; i < list->Count; i++) {
        if (left < sizeof(KSATTRIBUTE)) {
            return STATUS_INVALID_PARAMETER;
        }
        PKSATTRIBUTE attribute = PKSATTRIBUTE(position);
        if (!IsEqualGUID(attribute->Attribute, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE)) {
            return STATUS_NOT_SUPPORTED;
        }
        if (left < sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE) ||
            attribute->Size != sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE)) {
            return STATUS_INVALID_PARAMETER;
        }
        *Mode = PKSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE(attribute)->SignalProcessingMode;

        ULONG step = ROUND_UP_8(attribute->Size);
        position += step;
        left -= step;
    }
    return STATUS_SUCCESS;
}
