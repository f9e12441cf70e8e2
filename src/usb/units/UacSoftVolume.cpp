//
// UacSoftVolume.cpp: the soft-volume node's sets and its gain stage.
//
// The node is a volume control whose level is also applied by the driver: each channel has a
// gain, 10^(level / 20), that Process multiplies the channel's plane by. A gain is written by the
// sets at PASSIVE_LEVEL and read by Process at DISPATCH_LEVEL, each time as one aligned 32-bit
// value, so Process sees either the old gain or the new one.
//

#include "usb/units/UacNodes.h"
#include "usb/units/UacUnitInterfaces.h"
#include "usb/units/WireLevels.h"
#include "util/FastPow.h"

#include <ipps.h>


STDMETHODIMP_(NTSTATUS) CUacSoftVolumeControl::SetLevel(ULONG Index, LONG Level)
{
    PAGED_CODE();

    if (Index >= m_ChannelCount) {
        return STATUS_INVALID_PARAMETER;
    }

    CUacVolumeControl::SetLevel(Index, Level);

    // The gain follows the level asked for, clamped but not truncated to the device's steps.
    LONG level = (Level == MINIMUM_LEVEL_CODE) ? Level : ClampLevel(Level, m_Minimum, m_Maximum);
    FLOAT gain = FastPow(10.0f, FLOAT(level) / 65536.0f / 20.0f);
    if (m_Gains) {
        LONG bits;
        RtlCopyMemory(&bits, &gain, sizeof(bits));
        InterlockedExchange((LONG volatile *)&m_Gains[Index], bits);
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUacSoftVolumeControl::SetMode(ULONG Mode, PCALLBACK_OBJECT CallbackObject)
{
    PAGED_CODE();

    SetLevelMode(this, this, Mode, CallbackObject);

    // Every channel of the node once more, whatever the mode shows.
    LoadAndSetLevels(this, this, m_ChannelCount);
    PostControlChange(CallbackObject, m_Id);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUacSoftVolumeControl::Refresh()
{
    PAGED_CODE();

    PUACLEVELCONTROL control;
    NTSTATUS status = QueryUnit(m_Unit, IID_IUacLevelControl, (PVOID *)&control);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    for (ULONG channel = 0; channel < m_ChannelCount; channel++) {
        LONG value = 0;
        status = control->GetCur(m_ControlSelector, channel, &value);
        if (NT_SUCCESS(status)) {
            status = SetLevel(channel, value);
        }
        if (!NT_SUCCESS(status)) {
            break;
        }
        CLevelControl::SetLevel(channel, value);
        SaveChannelValue(this, m_Id, m_Mode, channel, &value, sizeof(value));
    }

    control->Release();
    return status;
}

//
// Runs in the stream engine's processing chain at DISPATCH_LEVEL: non-paged, no allocation, no
// request. Only the channels the node has a gain for are touched; the planes beyond them, and
// beyond the eighth, stay as they are.
//
STDMETHODIMP_(NTSTATUS) CUacSoftVolumeControl::Process(PWAVEFORMATEXTENSIBLE Format, PVOID Data,
                                                       ULONG Frames)
{
    if (m_InputIndex != m_Selection) {
        return STATUS_SUCCESS;
    }
    if (!Format || !Data || !m_Gains || StreamFormatTag(Format) != WAVE_FORMAT_PCM) {
        return STATUS_SUCCESS;
    }

    ULONG channels = Format->Format.nChannels;
    if (channels > m_ChannelCount) {
        channels = m_ChannelCount;
    }
    if (channels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS) {
        channels = MAX_SOFTWARE_DSP_PROCESS_CHANNELS;
    }
    if (Frames > MAX_SOFTWARE_DSP_PROCESS_FRAMES) {
        Frames = MAX_SOFTWARE_DSP_PROCESS_FRAMES;
    }

    PFLOAT *planes = (PFLOAT *)Data;
    for (ULONG c = 0; c < channels; c++) {
        LONG bits = ReadNoFence((LONG *)&m_Gains[c]);
        FLOAT gain;
        RtlCopyMemory(&gain, &bits, sizeof(gain));
        if (planes[c]) {
            ippsMulC_32f_I(gain, planes[c], int(Frames));
        }
    }
    return STATUS_SUCCESS;
}
