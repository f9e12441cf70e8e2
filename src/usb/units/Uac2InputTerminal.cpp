//
// Uac2InputTerminal.cpp: CUac2InputTerminal: jacks and clock of a class 2.0 input terminal, and
// its terminal node.
//

#include "usb/units/Uac2InputTerminal.h"
#include "usb/units/Uac2Jacks.h"
#include "usb/units/TerminalTypes.h"

#include <usbaudio.h>

// Offsets in the class 2.0 Input Terminal descriptor.
#define INPUT_TERMINAL_CLOCK_SOURCE     7       // bCSourceID
// HasJacks tests bit 0x04 of this byte. For example, 0x04 gives jacks, while 0x03 gives none.
#define INPUT_TERMINAL_CONTROLS         14      // bmControls, low byte
#define TERMINAL_CONNECTOR_CONTROL      0x04    // connector control present

CUac2InputTerminal::CUac2InputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id)
    : CUacInputTerminal(UnknownOuter, Id, UAC_VERSION_2, UAC2_OBJECT_TAG, UAC2_OBJECT_TAG)
{
}

STDMETHODIMP_(NTSTATUS) CUac2InputTerminal::NonDelegatingQueryInterface(REFIID Interface,
                                                                        PVOID *Object)
{
    if (!Object) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only the clock interface is answered here and everything else goes to the base. The AddRef
    // gives the caller its own reference.
    if (IsEqualGUID(Interface, IID_IUacTerminalClock)) {
        *Object = PVOID(static_cast<IUacTerminalClock *>(this));
        PUNKNOWN(*Object)->AddRef();
        return STATUS_SUCCESS;
    }
    return CUacInputTerminal::NonDelegatingQueryInterface(Interface, Object);
}

BOOLEAN CUac2InputTerminal::HasJacks() const
{
    // Jacks need all three of these: a descriptor, a type other than USB streaming, and the
    // connector control bit.
    return m_Descriptor && TerminalType() != USB_AUDIO_TERMINAL_USB_STREAMING &&
           (m_Descriptor[INPUT_TERMINAL_CONTROLS] & TERMINAL_CONNECTOR_CONTROL);
}

STDMETHODIMP_(NTSTATUS) CUac2InputTerminal::GetJackDescriptions(ULONG Size,
                                                                _Out_writes_bytes_(Size) PVOID Buffer,
                                                                ULONG TypeIndex)
{
    PAGED_CODE();
    // An input terminal has a single type, so the index has nothing to select.
    UNREFERENCED_PARAMETER(TypeIndex);

    // Without jacks, BuildNodes never read m_Jacks, so there is nothing to copy.
    if (!HasJacks()) {
        return STATUS_INVALID_PARAMETER;
    }
    // The buffer must hold m_JackCount records. A terminal whose list held no jacks is refused
    // here, because the check rejects a count of 0.
    NTSTATUS status = Uac2CheckJackBuffer(Size, Buffer, m_JackCount);
    if (NT_SUCCESS(status)) {
        // The stored list is copied with live presence. If the presence request fails, the buffer
        // is still filled, with every jack not connected, and the failure is returned.
        status = Uac2CopyJacksWithPresence(this, m_JackCount, m_Jacks,
                                           PJACK_DESCRIPTION_RECORD(Buffer));
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUac2InputTerminal::GetClockSourceId(_Out_ PULONG ClockSourceId)
{
    PAGED_CODE();

    // Byte 2 is the descriptor subtype. Checking that it is an input terminal ensures offset 7
    // really is bCSourceID.
    if (!ClockSourceId || !m_Descriptor || m_Descriptor[2] != USB_AUDIO_AC_INPUT_TERMINAL) {
        return STATUS_INVALID_PARAMETER;
    }
    *ClockSourceId = m_Descriptor[INPUT_TERMINAL_CLOCK_SOURCE];
    return STATUS_SUCCESS;
}

NTSTATUS CUac2InputTerminal::OnControlChange(_In_ ULONG ControlSelector, _In_ ULONG Channel,
                                             _Out_ PULONG NodeId)
{
    PAGED_CODE();

    // Only the connector control on channel 0 changes anything here. Other selectors or channels
    // report failure and leave NodeId unset.
    if (!NodeId || ControlSelector != USB_AUDIO2_TE_CONNECTOR_CONTROL || Channel != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    return RefreshTerminalNode(NodeId);
}

NTSTATUS CUac2InputTerminal::BuildNodes(_In_ CAudioHal *AudioFunction)
{
    PAGED_CODE();

    NTSTATUS status = BeginNodes(AudioFunction);
    if (NT_SUCCESS(status) && HasJacks()) {
        // The jack list is read once, at build time. Later GetJackDescriptions calls reuse it and
        // only re-read presence.
        status = Uac2ReadJackList(this, &m_JackCount, &m_Jacks);
    }

    // This is filled only by a successful GetFeatureSet and is read only on that path.
    EngineInfo features;
    if (NT_SUCCESS(status)) {
        status = static_cast<IAudioFunction *>(AudioFunction)->GetFeatureSet(
            1, TerminalTypeToCategory(TerminalType()), &features);
    }
    if (NT_SUCCESS(status)) {
        status = BuildNodeWithFeatures(AudioFunction, &features);
    }
    return status;
}
