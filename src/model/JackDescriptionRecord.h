//
// JackDescriptionRecord.h: one jack of a terminal, nine ULONGs.
//
// The first six fields are those of KSJACK_DESCRIPTION.
//
#pragma once

#include <ntdef.h>

struct JackDescriptionRecord
{
    ULONG ChannelMapping;       // KSAUDIO speaker mask
    ULONG Color;                // 0x00RRGGBB
    ULONG ConnectionType;       // EPcxConnectionType
    ULONG GeoLocation;          // EPcxGeoLocation
    ULONG GenLocation;          // EPcxGenLocation
    ULONG PortConnection;       // EPxcPortConnection
    ULONG Capabilities;         // bit 0 is reported by the jack-description-2 property
    ULONG IsConnected;          // non-zero when a plug is present
    ULONG PresenceDetection;    // zero when the device cannot detect a plug
};
typedef JackDescriptionRecord *PJACK_DESCRIPTION_RECORD;

static_assert(sizeof(JackDescriptionRecord) == 36, "a jack record is nine ULONGs");
static_assert(offsetof(JackDescriptionRecord, ChannelMapping) == 0, "jack record layout");
static_assert(offsetof(JackDescriptionRecord, PortConnection) == 20, "jack record layout");
static_assert(offsetof(JackDescriptionRecord, Capabilities) == 24, "jack record layout");
static_assert(offsetof(JackDescriptionRecord, IsConnected) == 28, "jack record layout");
static_assert(offsetof(JackDescriptionRecord, PresenceDetection) == 32, "jack record layout");
