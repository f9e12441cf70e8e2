//
// Uac1FamilyAStreamingParser.cpp: CUac1FamilyAFunction::ParseAudioStreaming: the AudioStreaming
// interfaces of a family-A chip become the family's render streams and class 1.0 capture
// streams, with the class 1.0 formats, paths and software nodes, and every render stream gets
// the family's processors.
//
// The walk over the interfaces is StreamingWalk.cpp's and the formats are the class 1.0 parser's
// (Uac1StreamingParser.cpp); this file makes the streams and adds the processors.
//

#include "usb/function/Uac1FamilyAFunction.h"
#include "usb/stream/FamilyARenderStream.h"
#include "usb/units/ChannelSwapProcessor.h"
#include "usb/units/HeadsetStateProcessor.h"
#include "usb/units/UacUnit.h"

#include <usbaudio.h>

// AS_GENERAL
#define AS_GENERAL_TERMINAL_LINK    3

//
// The stream of an AudioStreaming interface: a family render stream, which writes the chip's
// format register, for an interface that streams to an input terminal; a class 1.0 capture
// stream for one that streams from an output terminal.
//
NTSTATUS CUac1FamilyAFunction::CreateFamilyAStream(_Inout_ STREAMING_WALK *Walk)
{
    PAGED_CODE();

    CUacUnit *terminal;
    ULONG capture;
    ULONG terminalNode;
    NTSTATUS ntStatus = FindStreamingTerminal(Walk->General[AS_GENERAL_TERMINAL_LINK], &terminal, &capture,
                                              &terminalNode);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }

    if (capture) {
        CUsbAudioStream *stream = new (NonPagedPoolNx, m_StreamTag)
            CUac1CaptureStream(NULL, Walk->InterfaceNumber, terminalNode);
        return RegisterStream(stream, capture, terminalNode, &Walk->Stream);
    }

    CFamilyARenderStream *render = new (NonPagedPoolNx, m_StreamTag)
        CFamilyARenderStream(NULL, Walk->InterfaceNumber, terminalNode);
    if (render == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    render->AddRef();
    ntStatus = render->InitializeStream(0, PUNKNOWN(static_cast<IAudioFunction *>(this)), this);
    if (!NT_SUCCESS(ntStatus)) {
        render->Release();
        return ntStatus;
    }
    return AddStreamEngine(render, terminalNode, &Walk->Stream);
}

//
// After a stream's walk: the class 1.0 software nodes, then on a render stream the headset-state
// processor (the headset device only; the function keeps the last one for its poll thread) and
// the channel swap (unless the register device, or eight-channel output is off), each after what
// the stream's path put in its first processor list. The walk allocates the processing buffers
// afterwards.
//
NTSTATUS CUac1FamilyAFunction::AddFamilyAProcessors(_In_ CUsbAudioStream *Stream)
{
    PAGED_CODE();

    NTSTATUS ntStatus = AddSoftwareNodes(Stream);
    if (!NT_SUCCESS(ntStatus) || Stream->IsCapture()) {
        return ntStatus;
    }

    FAMILY_A_PARSER_DEVICE device = GetParserDevice();
    if (device == FamilyAHeadsetDevice) {
        CHeadsetStateProcessor *headset = new (NonPagedPoolNx, FAMILY_A_OBJECT_TAG) CHeadsetStateProcessor(NULL);
        if (headset == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        headset->AddRef();
        headset->ResetState();
        ntStatus = Stream->AddProcessor(static_cast<PSTREAMPROCESSOR>(headset));
        if (NT_SUCCESS(ntStatus)) {
            SetHeadsetProcessor(headset);
        }
        headset->Release();
        if (!NT_SUCCESS(ntStatus)) {
            return ntStatus;
        }
    }

    if (device != FamilyARegisterDevice && !GetSwitch(BuildConfig::Disable8ChOutSupported)) {
        CChannelSwapProcessor *swap = new (NonPagedPoolNx, FAMILY_A_OBJECT_TAG) CChannelSwapProcessor(NULL);
        if (swap == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        swap->AddRef();
        ntStatus = Stream->AddProcessor(static_cast<PSTREAMPROCESSOR>(swap));
        swap->Release();
    }
    return ntStatus;
}

STDMETHODIMP_(NTSTATUS) CUac1FamilyAFunction::ParseAudioStreaming(_In_ PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                                  _In_ PUSB_INTERFACE_DESCRIPTOR StreamingInterface,
                                                                  _In_ ULONG Length)
{
    PAGED_CODE();

    typedef NTSTATUS (CUsbAudioFunction::*CREATE_STREAM)(STREAMING_WALK *);
    typedef NTSTATUS (CUsbAudioFunction::*ADD_SOFTWARE_NODES)(CUsbAudioStream *);
    static const AUDIO_STREAMING_CLASS familyAStreamingClass = {
        0,
        Uac1StreamingDescriptorMinimumLength,
        static_cast<CREATE_STREAM>(&CUac1FamilyAFunction::CreateFamilyAStream),
        &CUac1FamilyAFunction::AddUac1FormatType,
        static_cast<ADD_SOFTWARE_NODES>(&CUac1FamilyAFunction::AddFamilyAProcessors),
    };

    return WalkAudioStreaming(&familyAStreamingClass, ConfigurationDescriptor, StreamingInterface, Length);
}
