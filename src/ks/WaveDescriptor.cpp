//
// WaveDescriptor.cpp
//
// The wave filter's descriptor: the streaming pin's data ranges, one per subformat the engine
// lists, the pins, the DAC or ADC node, the connections and the categories; and the filter's two
// private property handlers.
//
#include "ks/MiniportWaveCyclic.h"
#include "ks/TopologyGuids.h"

#include "config/BuildConfig.h"
#include "driver/DeviceInterfaces.h"

// The streaming pin offers only the standard streaming interface.
static const KSPIN_INTERFACE PinInterfacesStream[] = {
    {{{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0}}},
};

// The bridge pin's one range describes an analog audio signal with no format specifier. All fields
// not listed are zero.
static const KSDATARANGE PinDataRangeBridge = {{
    sizeof(KSDATARANGE),
    0,
    0,
    0,
    KSDATAFORMAT_TYPE_AUDIO,
    KSDATAFORMAT_SUBTYPE_ANALOG,
    KSDATAFORMAT_SPECIFIER_NONE,
}};

static const PKSDATARANGE PinDataRangePointersBridge[] = {
    PKSDATARANGE(&PinDataRangeBridge),
};

// The attribute list that follows every streaming range: the signal-processing mode.
static const KSATTRIBUTE SignalProcessingModeAttribute = {
    sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE,
};

static const PKSATTRIBUTE SignalProcessingModeAttributes[] = {
    PKSATTRIBUTE(&SignalProcessingModeAttribute),
};

// When a range has KSDATARANGE_ATTRIBUTES set, KS takes the next entry in the range pointer array
// to be an attribute list. This list fills that slot after every streaming range.
static const KSATTRIBUTE_LIST SignalProcessingModeAttributeList = {
    SIZEOF_ARRAY(SignalProcessingModeAttributes), (PKSATTRIBUTE *)SignalProcessingModeAttributes,
};

// Both category lists have three entries. The filter descriptor therefore takes its count from the
// render list for either direction.
static const GUID WaveCategoriesRender[] = {
    KSCATEGORY_AUDIO,
    KSCATEGORY_RENDER,
    GUID_TXEnumPrivateInterface,
};

static const GUID WaveCategoriesCapture[] = {
    KSCATEGORY_AUDIO,
    KSCATEGORY_CAPTURE,
    GUID_TXEnumPrivateInterface,
};

// The engine-info item is get-only and the format-supported item set-only. Neither has basic
// support.
static const PCPROPERTY_ITEM PropertiesFilterWave[] = {
    {&KSPROPSETID_DriverPrivate, KSPROPERTY_DRIVERPRIVATE_ENGINE_INFO, PCPROPERTY_ITEM_FLAG_GET,
     WaveEngineInfoHandler},
    {&KSPROPSETID_DriverPrivate, KSPROPERTY_DRIVERPRIVATE_FORMAT_SUPPORTED, PCPROPERTY_ITEM_FLAG_SET,
     WaveFormatSupportedHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP(AutomationFilterWave, PropertiesFilterWave);

// Render: pin 0 into the DAC, the DAC out to the bridge pin. Capture: the bridge pin into the ADC,
// the ADC out to the streaming pin.
static const PCCONNECTION_DESCRIPTOR WaveConnectionsRender[] = {
    {KSFILTER_NODE, 0, 0, 1},
    {0, 0, KSFILTER_NODE, 1},
};

// Node pin 1 is the node's input and node pin 0 its output, the KSNODEPIN_STANDARD values. Filter
// pins 0 and 1 are the streaming and bridge pins, in descriptor order.
static const PCCONNECTION_DESCRIPTOR WaveConnectionsCapture[] = {
    {KSFILTER_NODE, 1, 0, 1},
    {0, 0, KSFILTER_NODE, 0},
};

// These counts size the allocations and the copy below. They must match the lengths of the
// connection arrays and the pins and nodes filled in.
#define WAVE_PIN_COUNT          2
#define WAVE_NODE_COUNT         1
#define WAVE_CONNECTION_COUNT   2

static BOOLEAN IsDsdSubformat(_In_ const GUID &SubFormat)
{
    // The DSD subformat is the PCM GUID with Data1 replaced by the build's value. Only that field
    // differs.
    GUID dsd = KSDATAFORMAT_SUBTYPE_PCM;
    dsd.Data1 = BuildConfig::DsdSubformatData1;
    return IsEqualGUID(SubFormat, dsd);
}

//
// One range per subformat, in the order the subformats first appear, widened over every format
// of that subformat; DSD formats are left out. The PCM range goes first. Each range is followed
// in the pointer array by the signal-processing-mode attribute list.
//
NTSTATUS CMiniportWaveCyclic::BuildDataRanges()
{
    PAGED_CODE();

    // An engine with no formats cannot build a filter and fails here.
    ULONG formatCount = m_Engine->GetFormatCount();
    if (formatCount == 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // At most one range per format, so the scratch array can never overflow while ranges are
    // merged.
    SIZE_T rangeBytes = SIZE_T(formatCount) * sizeof(KSDATARANGE_AUDIO);
    PKSDATARANGE_AUDIO ranges = PKSDATARANGE_AUDIO(ExAllocatePoolWithTag(PagedPool, rangeBytes, WAVE_POOL_TAG));
    if (ranges == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Zeroing leaves every range field not assigned below at zero, such as SampleSize and
    // Reserved, in the copies made later.
    RtlZeroMemory(ranges, rangeBytes);

    NTSTATUS ntStatus = STATUS_SUCCESS;
    ULONG rangeCount = 0;
    for (ULONG index = 0; index < formatCount; index++) {
        WAVEFORMATEXTENSIBLE format;
        ntStatus = m_Engine->GetFormat(index, &format);
        // A failing GetFormat stops the loop, and its status becomes the result of the whole
        // build.
        if (!NT_SUCCESS(ntStatus)) {
            break;
        }
        if (IsDsdSubformat(format.SubFormat)) {
            continue;
        }

        ULONG rate = format.Format.nSamplesPerSec;
        ULONG bits = format.Samples.wValidBitsPerSample;
        ULONG channels = format.Format.nChannels;
        ULONG existing = 0;
        // The search ends at rangeCount when the subformat is new. ranges[rangeCount] is then the
        // next free slot, which stays within the array because rangeCount never exceeds the
        // formats seen.
        while (existing < rangeCount && !IsEqualGUID(ranges[existing].DataRange.SubFormat, format.SubFormat)) {
            existing++;
        }
        PKSDATARANGE_AUDIO range = &ranges[existing];
        // Widening example: PCM 44100 Hz, 16 bits, 2 channels, then PCM 96000 Hz, 24 bits, 8
        // channels. These yield one range of 44100 to 96000 Hz, 16 to 24 bits and up to 8
        // channels. There is no minimum channel field.
        if (existing < rangeCount) {
            range->MaximumSampleFrequency = max(range->MaximumSampleFrequency, rate);
            range->MinimumSampleFrequency = min(range->MinimumSampleFrequency, rate);
            range->MaximumBitsPerSample = max(range->MaximumBitsPerSample, bits);
            range->MinimumBitsPerSample = min(range->MinimumBitsPerSample, bits);
            range->MaximumChannels = max(range->MaximumChannels, channels);
        } else {
            range->DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
            range->DataRange.Flags = KSDATARANGE_ATTRIBUTES;
            range->DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
            range->DataRange.SubFormat = format.SubFormat;
            range->DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
            range->MaximumChannels = channels;
            range->MinimumBitsPerSample = bits;
            range->MaximumBitsPerSample = bits;
            range->MinimumSampleFrequency = rate;
            range->MaximumSampleFrequency = rate;
            rangeCount++;
        }
    }

    ULONG pcm = 0;
    if (NT_SUCCESS(ntStatus)) {
        // A PCM range is required. Formats of other subformats alone fail the build.
        while (pcm < rangeCount && !IsEqualGUID(ranges[pcm].DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) {
            pcm++;
        }
        if (pcm == rangeCount) {
            ntStatus = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (NT_SUCCESS(ntStatus)) {
        m_DataRanges = PKSDATARANGE_AUDIO(
            ExAllocatePoolWithTag(PagedPool, rangeCount * sizeof(KSDATARANGE_AUDIO), WAVE_POOL_TAG));
        // Two pointers per range: the range itself, then the attribute list KS expects after a
        // range flagged KSDATARANGE_ATTRIBUTES.
        m_DataRangePointers = (PKSDATARANGE *)ExAllocatePoolWithTag(
            PagedPool, 2 * rangeCount * sizeof(PKSDATARANGE), WAVE_POOL_TAG);
        if (m_DataRanges == NULL || m_DataRangePointers == NULL) {
            ntStatus = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (NT_SUCCESS(ntStatus)) {
        RtlCopyMemory(m_DataRanges, ranges, rangeCount * sizeof(KSDATARANGE_AUDIO));
        // PCM is swapped into slot 0, and the former first range moves to PCM's slot. For example,
        // [float, PCM, X] becomes [PCM, float, X].
        if (pcm != 0) {
            m_DataRanges[0] = ranges[pcm];
            m_DataRanges[pcm] = ranges[0];
        }
        for (ULONG i = 0; i < rangeCount; i++) {
            m_DataRangePointers[2 * i] = PKSDATARANGE(&m_DataRanges[i]);
            // The attribute list is stored as a PKSDATARANGE only because the array has that type.
            // KS reads it as a KSATTRIBUTE_LIST.
            m_DataRangePointers[2 * i + 1] = PKSDATARANGE(PVOID(&SignalProcessingModeAttributeList));
        }
        // With two ranges the count is 4, which becomes the streaming pin's DataRangesCount.
        m_DataRangePointerCount = 2 * rangeCount;
    }

    // The scratch array is freed on every path. The pointers refer only to m_DataRanges, never to
    // the scratch array.
    ExFreePoolWithTag(ranges, WAVE_POOL_TAG);
    return ntStatus;
}

//
// The filter: streaming pin 0 with the ranges, bridge pin 1, the DAC or ADC node and its two
// connections, in the direction of the engine.
//
NTSTATUS CMiniportWaveCyclic::BuildFilterDescriptor()
{
    PAGED_CODE();

    // The engine's direction decides the data flow of both pins, the node type, the connections
    // and the categories.
    BOOLEAN capture = m_Engine->IsCapture() ? TRUE : FALSE;

    m_PinDescriptors = PPCPIN_DESCRIPTOR(
        ExAllocatePoolWithTag(PagedPool, WAVE_PIN_COUNT * sizeof(PCPIN_DESCRIPTOR), WAVE_POOL_TAG));
    m_NodeDescriptors = PPCNODE_DESCRIPTOR(
        ExAllocatePoolWithTag(PagedPool, WAVE_NODE_COUNT * sizeof(PCNODE_DESCRIPTOR), WAVE_POOL_TAG));
    m_Connections = PPCCONNECTION_DESCRIPTOR(
        ExAllocatePoolWithTag(PagedPool, WAVE_CONNECTION_COUNT * sizeof(PCCONNECTION_DESCRIPTOR), WAVE_POOL_TAG));
    m_FilterDescriptor = PPCFILTER_DESCRIPTOR(
        ExAllocatePoolWithTag(PagedPool, sizeof(PCFILTER_DESCRIPTOR), WAVE_POOL_TAG));
    // FreeDescriptors also frees the data ranges and their pointers. A failure here therefore
    // discards what BuildDataRanges produced, and BuildDataRanges must run again.
    if (m_PinDescriptors == NULL || m_NodeDescriptors == NULL || m_Connections == NULL ||
        m_FilterDescriptor == NULL) {
        FreeDescriptors();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The connections are not zeroed because the copy below overwrites all of them.
    RtlZeroMemory(m_PinDescriptors, WAVE_PIN_COUNT * sizeof(PCPIN_DESCRIPTOR));
    RtlZeroMemory(m_NodeDescriptors, WAVE_NODE_COUNT * sizeof(PCNODE_DESCRIPTOR));
    RtlZeroMemory(m_FilterDescriptor, sizeof(PCFILTER_DESCRIPTOR));

    PPCPIN_DESCRIPTOR stream = &m_PinDescriptors[0];
    // At most one streaming pin exists globally and per filter, and the filter requires one
    // instance.
    stream->MaxGlobalInstanceCount = 1;
    stream->MaxFilterInstanceCount = 1;
    stream->MinFilterInstanceCount = 1;
    stream->KsPinDescriptor.InterfacesCount = SIZEOF_ARRAY(PinInterfacesStream);
    stream->KsPinDescriptor.Interfaces = PinInterfacesStream;
    // The ranges come from BuildDataRanges, which must have succeeded before this runs.
    stream->KsPinDescriptor.DataRangesCount = m_DataRangePointerCount;
    stream->KsPinDescriptor.DataRanges = m_DataRangePointers;
    // A render stream flows into the filter while its bridge pin flows out; capture reverses both.
    stream->KsPinDescriptor.DataFlow = capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN;
    stream->KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
    stream->KsPinDescriptor.Category = &KSCATEGORY_AUDIO;

    PPCPIN_DESCRIPTOR bridge = &m_PinDescriptors[1];
    bridge->KsPinDescriptor.DataRangesCount = SIZEOF_ARRAY(PinDataRangePointersBridge);
    bridge->KsPinDescriptor.DataRanges = PinDataRangePointersBridge;
    bridge->KsPinDescriptor.DataFlow = capture ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
    // The bridge pin cannot be instantiated. It only links this filter's topology to others.
    bridge->KsPinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
    bridge->KsPinDescriptor.Category = &KSCATEGORY_AUDIO;

    m_NodeDescriptors[0].Type = capture ? &KSNODETYPE_ADC : &KSNODETYPE_DAC;

    RtlCopyMemory(m_Connections, capture ? WaveConnectionsCapture : WaveConnectionsRender,
                  WAVE_CONNECTION_COUNT * sizeof(PCCONNECTION_DESCRIPTOR));

    m_FilterDescriptor->Version = 0;
    m_FilterDescriptor->AutomationTable = &AutomationFilterWave;
    m_FilterDescriptor->PinSize = sizeof(PCPIN_DESCRIPTOR);
    m_FilterDescriptor->PinCount = WAVE_PIN_COUNT;
    m_FilterDescriptor->Pins = m_PinDescriptors;
    m_FilterDescriptor->NodeSize = sizeof(PCNODE_DESCRIPTOR);
    m_FilterDescriptor->NodeCount = WAVE_NODE_COUNT;
    m_FilterDescriptor->Nodes = m_NodeDescriptors;
    m_FilterDescriptor->ConnectionCount = WAVE_CONNECTION_COUNT;
    m_FilterDescriptor->Connections = m_Connections;
    m_FilterDescriptor->CategoryCount = SIZEOF_ARRAY(WaveCategoriesRender);
    m_FilterDescriptor->Categories = capture ? WaveCategoriesCapture : WaveCategoriesRender;
    return STATUS_SUCCESS;
}

//
// Frees every piece of the descriptor and the ranges and clears the pointers.
//
VOID CMiniportWaveCyclic::FreeDescriptors()
{
    PAGED_CODE();

    // Each entry is the address of a member pointer, so the loop can both free the block and null
    // the member.
    PVOID *pieces[] = {
        (PVOID *)&m_FilterDescriptor, (PVOID *)&m_PinDescriptors, (PVOID *)&m_NodeDescriptors,
        (PVOID *)&m_Connections,      (PVOID *)&m_DataRangePointers, (PVOID *)&m_DataRanges,
    };
    for (ULONG i = 0; i < SIZEOF_ARRAY(pieces); i++) {
        // Nulled pointers are skipped, so a second call, or a call after a partial allocation,
        // frees nothing twice.
        if (*pieces[i]) {
            ExFreePoolWithTag(*pieces[i], WAVE_POOL_TAG);
            *pieces[i] = NULL;
        }
    }
    // The count is reset with the pointers so no stale count points at freed memory.
    m_DataRangePointerCount = 0;
}

BOOLEAN CMiniportWaveCyclic::IsFormatListed(_In_ const WAVEFORMATEXTENSIBLE *Format)
{
    PAGED_CODE();

    ULONG count = m_Engine->GetFormatCount();
    for (ULONG index = 0; index < count; index++) {
        WAVEFORMATEXTENSIBLE listed;
        // Only channels, rate, valid bits and subformat are compared. An entry whose GetFormat
        // fails is skipped, not fatal. DSD formats can match here even though they have no data
        // range.
        if (NT_SUCCESS(m_Engine->GetFormat(index, &listed)) &&
            listed.Format.nChannels == Format->Format.nChannels &&
            listed.Format.nSamplesPerSec == Format->Format.nSamplesPerSec &&
            listed.Samples.wValidBitsPerSample == Format->Samples.wValidBitsPerSample &&
            IsEqualGUID(listed.SubFormat, Format->SubFormat)) {
            return TRUE;
        }
    }
    return FALSE;
}

static BOOLEAN IsPrivateItem(_In_ PPCPROPERTY_REQUEST PropertyRequest, ULONG Id)
{
    // This is the same test as IsRequestFor, kept local to the wave filter.
    const PCPROPERTY_ITEM *item = PropertyRequest->PropertyItem;
    return item != NULL && item->Set != NULL && IsEqualGUID(*item->Set, KSPROPSETID_DriverPrivate) &&
           item->Id == Id;
}

//
// The engine's 32-byte feature record. The value size reports the bytes written.
//
NTSTATUS WaveEngineInfoHandler(_In_ PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();

    if (!IsPrivateItem(PropertyRequest, KSPROPERTY_DRIVERPRIVATE_ENGINE_INFO)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // A short or missing buffer fails without reporting the needed size, unlike CheckAnswerSize.
    if (PropertyRequest->ValueSize < sizeof(EngineInfo) || PropertyRequest->Value == NULL) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }

    PCMINIPORTWAVECYCLIC miniport =
        static_cast<PCMINIPORTWAVECYCLIC>(PMINIPORTWAVECYCLIC(PropertyRequest->MajorTarget));
    // The engine writes the record straight into the caller's value buffer. ValueSize is shrunk to
    // the record size only on success.
    NTSTATUS ntStatus = miniport->GetAudioFunction()->GetEngineInfo(miniport->GetEngineIndex(),
                                                                    (EngineInfo *)PropertyRequest->Value);
    if (NT_SUCCESS(ntStatus)) {
        PropertyRequest->ValueSize = sizeof(EngineInfo);
    }
    return ntStatus;
}

//
// Succeeds when the engine lists the 40-byte wave format in the value.
//
NTSTATUS WaveFormatSupportedHandler(_In_ PPCPROPERTY_REQUEST PropertyRequest)
{
    PAGED_CODE();

    if (!IsPrivateItem(PropertyRequest, KSPROPERTY_DRIVERPRIVATE_FORMAT_SUPPORTED)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The value must hold a whole WAVEFORMATEXTENSIBLE. A plain WAVEFORMATEX is refused.
    if (PropertyRequest->ValueSize < sizeof(WAVEFORMATEXTENSIBLE) || PropertyRequest->Value == NULL) {
        return STATUS_INVALID_PARAMETER;
    }

    PCMINIPORTWAVECYCLIC miniport =
        static_cast<PCMINIPORTWAVECYCLIC>(PMINIPORTWAVECYCLIC(PropertyRequest->MajorTarget));
    WAVEFORMATEXTENSIBLE format;
    // IsFormatListed reads only this local copy, never the request buffer.
    RtlCopyMemory(&format, PropertyRequest->Value, sizeof(format));
    // Any mismatch in the four compared fields answers STATUS_INVALID_PARAMETER.
    return miniport->IsFormatListed(&format) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}
