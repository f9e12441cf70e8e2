//
// UacDescriptorLength.cpp: how many bytes a unit descriptor must hold for its class to read it.
//
// The one place that knows the fixed part of every subtype a unit class serves; the unit base
// refuses shorter descriptors before anything is allocated.
//

#include "usb/units/UacUnit.h"

#include <usbaudio.h>

typedef struct _UNIT_DESCRIPTOR_LIMIT
{
    UCHAR ClassVersion;
    UCHAR Subtype;
    UCHAR FixedLength;      // without the source list
    UCHAR PinCountOffset;   // 0: no source list
} UNIT_DESCRIPTOR_LIMIT;

static const UNIT_DESCRIPTOR_LIMIT g_UnitDescriptorLimits[] = {
    {UAC_VERSION_1, USB_AUDIO_AC_INPUT_TERMINAL, 6, 0},      // through wTerminalType
    {UAC_VERSION_1, USB_AUDIO_AC_OUTPUT_TERMINAL, 8, 0},     // through bSourceID
    {UAC_VERSION_1, USB_AUDIO_AC_MIXER_UNIT, 5, 4},
    {UAC_VERSION_1, USB_AUDIO_AC_SELECTOR_UNIT, 5, 4},
    {UAC_VERSION_1, USB_AUDIO_AC_FEATURE_UNIT, 7, 0},
    {UAC_VERSION_2, USB_AUDIO_AC_INPUT_TERMINAL, 15, 0},    // bmControls byte 14: connector
    {UAC_VERSION_2, USB_AUDIO_AC_OUTPUT_TERMINAL, 10, 0},   // bmControls byte 9: connector
    {UAC_VERSION_2, USB_AUDIO_AC_MIXER_UNIT, 5, 4},
    {UAC_VERSION_2, USB_AUDIO_AC_SELECTOR_UNIT, 5, 4},
    {UAC_VERSION_2, USB_AUDIO2_AC_EXTENSION_UNIT, 7, 6},
    {UAC_VERSION_2, USB_AUDIO_AC_FEATURE_UNIT, 5, 0},
    {UAC_VERSION_2, USB_AUDIO2_AC_CLOCK_SOURCE, 4, 0},
};

ULONG UacDescriptorMinimumLength(_In_ UCHAR ClassVersion, _In_reads_(3) const UCHAR *Descriptor)
{
    PAGED_CODE();

    for (ULONG i = 0; i < RTL_NUMBER_OF(g_UnitDescriptorLimits); i++) {
        const UNIT_DESCRIPTOR_LIMIT *limit = &g_UnitDescriptorLimits[i];
        if (limit->ClassVersion != ClassVersion || limit->Subtype != Descriptor[2]) {
            continue;
        }
        // The pin count itself must be there before it can be read.
        if (!limit->PinCountOffset || Descriptor[0] <= limit->PinCountOffset) {
            return limit->FixedLength;
        }
        return ULONG(limit->FixedLength) + Descriptor[limit->PinCountOffset];
    }
    return 0;
}

//
// The class 1.0 AudioStreaming descriptors the streaming parser reads: AS_GENERAL through
// wFormatTag, FORMAT_TYPE through bSamFreqType and then its rate list (three bytes per discrete
// rate, or the two bounds of a continuous range). Descriptor holds at least 3 bytes.
//
#define UAC1_AS_GENERAL_LENGTH          7
#define UAC1_FORMAT_TYPE_FIXED_LENGTH   8
#define UAC1_FORMAT_TYPE_RATE_COUNT     7
#define UAC1_FORMAT_TYPE_RANGE_LENGTH   14

ULONG Uac1StreamingDescriptorMinimumLength(_In_reads_(3) const UCHAR *Descriptor)
{
    PAGED_CODE();

    switch (Descriptor[2]) {
    case USB_AUDIO_AS_GENERAL:
        return UAC1_AS_GENERAL_LENGTH;
    case USB_AUDIO_AS_FORMAT_TYPE:
        if (Descriptor[0] < UAC1_FORMAT_TYPE_FIXED_LENGTH) {
            return UAC1_FORMAT_TYPE_FIXED_LENGTH;
        }
        if (Descriptor[UAC1_FORMAT_TYPE_RATE_COUNT] == 0) {
            return UAC1_FORMAT_TYPE_RANGE_LENGTH;
        }
        return UAC1_FORMAT_TYPE_FIXED_LENGTH + 3UL * Descriptor[UAC1_FORMAT_TYPE_RATE_COUNT];
    default:
        return 0;
    }
}

//
// The class 2.0 AudioStreaming descriptors the streaming parser reads: AS_GENERAL through
// bmChannelConfig, FORMAT_TYPE through bBitResolution (types I and III).
//
#define UAC2_AS_GENERAL_LENGTH          15
#define UAC2_FORMAT_TYPE_LENGTH         6

ULONG Uac2StreamingDescriptorMinimumLength(_In_reads_(3) const UCHAR *Descriptor)
{
    PAGED_CODE();

    switch (Descriptor[2]) {
    case USB_AUDIO_AS_GENERAL:
        return UAC2_AS_GENERAL_LENGTH;
    case USB_AUDIO_AS_FORMAT_TYPE:
        return UAC2_FORMAT_TYPE_LENGTH;
    default:
        return 0;
    }
}
