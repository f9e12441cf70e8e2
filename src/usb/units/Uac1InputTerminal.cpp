//
// Uac1InputTerminal.cpp: CUac1InputTerminal: its jacks and its node.
//

#include "usb/units/Uac1InputTerminal.h"
#include "usb/units/Uac1Jacks.h"
#include "usb/units/TerminalTypes.h"
#include "usb/device/IUsbAudioDevice.h"

#include <usbaudio.h>

// Uses UAC1_OBJECT_TAG as the node tag, so a plain class 1.0 input terminal tags its node the same
// way as its other allocations.
CUac1InputTerminal::CUac1InputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CUac1InputTerminal(UnknownOuter, Id, UAC1_OBJECT_TAG)
{
}

// The protected form lets a derived terminal give its node its own tag while the version stays
// UAC_VERSION_1 and the last argument stays UAC1_OBJECT_TAG.
CUac1InputTerminal::CUac1InputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id,
                                       _In_ ULONG NodeTag)
    : CUacInputTerminal(UnknownOuter, Id, UAC_VERSION_1, NodeTag, UAC1_OBJECT_TAG)
{
}

// TypeIndex is ignored because an input terminal keeps a single jack list in m_Jacks.
STDMETHODIMP_(NTSTATUS) CUac1InputTerminal::GetJackDescriptions(ULONG Size,
                                                                _Out_writes_bytes_(Size) PVOID Buffer,
                                                                ULONG TypeIndex)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(TypeIndex);

    // The buffer must hold every kept record; extra bytes are ignored. For example, with 3 jacks
    // any Size whose quotient by sizeof(JackDescriptionRecord) is at least 3 passes. A streaming
    // terminal or one with no jacks is refused.
    if (!Buffer || !Size || TerminalType() == USB_AUDIO_TERMINAL_USB_STREAMING || !m_JackCount ||
        Size / sizeof(JackDescriptionRecord) < m_JackCount) {
        return STATUS_INVALID_PARAMETER;
    }
    // Asks the device for the plugs present now, fills the caller's buffer, and writes the answer
    // back into m_Jacks.
    return ReportUac1Jacks(this, m_JackCount, m_Jacks, PJACK_DESCRIPTION_RECORD(Buffer));
}

NTSTATUS CUac1InputTerminal::OnControlChange(_In_ ULONG ControlSelector, _In_ ULONG Channel,
                                             _Out_ PULONG NodeId)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ControlSelector);
    UNREFERENCED_PARAMETER(Channel);

    // Any selector or channel triggers the same node refresh, which sets *NodeId.
    return RefreshTerminalNode(NodeId);
}

NTSTATUS CUac1InputTerminal::BuildTerminalNode(_In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    // The node's feature set follows the class's own table of input categories; the result of
    // the query is not examined, a record it does not fill stays zero.
    EngineInfo info;
    RtlZeroMemory(&info, sizeof(info));
    static_cast<IAudioFunction *>(AudioFunction)->GetFeatureSet(1, TerminalTypeToCategory(TerminalType()),
                                                                &info);
    return BuildNodeWithFeatures(AudioFunction, &info);
}

NTSTATUS CUac1InputTerminal::BuildNodes(_In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    NTSTATUS status = BeginNodes(AudioFunction);

    // Streaming terminals never read jacks, which is why GetJackDescriptions refuses them.
    if (NT_SUCCESS(status) && TerminalType() != USB_AUDIO_TERMINAL_USB_STREAMING) {
        PUSBAUDIODEVICE device;
        // The query only checks that the owner answers as a USB audio device, and its reference is
        // dropped at once. If the owner does not answer, its failure is returned and no node is
        // built.
        status = m_Owner->QueryInterface(IID_IUsbAudioDevice, (PVOID *)&device);
        if (NT_SUCCESS(status)) {
            device->Release();
            // Frees any list from an earlier build first, so a rebuild does not leak it.
            FreeUac1JackList(&m_JackCount, &m_Jacks);
            status = ReadUac1JackList(this, &m_JackCount, &m_Jacks);
        }
    }
    if (NT_SUCCESS(status)) {
        // The node is built only after the jacks are read.
        status = BuildTerminalNode(AudioFunction);
    }
    return status;
}
