//
// usbaudio.h: constants of the USB Audio Device Class, versions 1.0 and 2.0: class-specific
// descriptor types and subtypes, requests, control selectors, terminal types and format codes.
//
#pragma once

#include <usb200.h>

//
// Interface class, subclasses and protocols.
//
#define USB_AUDIO_CLASS                        0x01
// These go in an interface descriptor's bInterfaceSubClass when bInterfaceClass is
// USB_AUDIO_CLASS.
#define USB_AUDIO_SUBCLASS_UNDEFINED           0x00
#define USB_AUDIO_SUBCLASS_AUDIOCONTROL        0x01
#define USB_AUDIO_SUBCLASS_AUDIOSTREAMING      0x02
#define USB_AUDIO_SUBCLASS_MIDISTREAMING       0x03
// bInterfaceProtocol picks the class version: 0x00 is 1.0 and 0x20 is 2.0. The 2.0 value is the
// same in an interface association descriptor's bFunctionProtocol.
#define USB_AUDIO_PROTOCOL_1_0                 0x00
#define USB_AUDIO_PROTOCOL_2_0                 0x20
#define USB_AUDIO_FUNCTION_PROTOCOL_2_0        0x20

//
// Class-specific descriptor types.
//
#define USB_AUDIO_CS_UNDEFINED                 0x20
// Each class-specific type is 0x20 plus the standard type it extends. CS_INTERFACE is 0x20 + 0x04
// and CS_ENDPOINT is 0x20 + 0x05.
#define USB_AUDIO_CS_DEVICE                    0x21
#define USB_AUDIO_CS_CONFIGURATION             0x22
#define USB_AUDIO_CS_STRING                    0x23
#define USB_AUDIO_CS_INTERFACE                 0x24
#define USB_AUDIO_CS_ENDPOINT                  0x25

//
// AudioControl interface descriptor subtypes (version 1.0).
//
#define USB_AUDIO_AC_HEADER                    0x01
// These are values of the third byte (bDescriptorSubtype) of a CS_INTERFACE descriptor in an
// AudioControl interface.
#define USB_AUDIO_AC_INPUT_TERMINAL            0x02
#define USB_AUDIO_AC_OUTPUT_TERMINAL           0x03
#define USB_AUDIO_AC_MIXER_UNIT                0x04
#define USB_AUDIO_AC_SELECTOR_UNIT             0x05
#define USB_AUDIO_AC_FEATURE_UNIT              0x06
#define USB_AUDIO_AC_PROCESSING_UNIT           0x07
#define USB_AUDIO_AC_EXTENSION_UNIT            0x08

//
// AudioControl interface descriptor subtypes (version 2.0; 0x01-0x06 as above).
//
#define USB_AUDIO2_AC_EFFECT_UNIT              0x07
// The codes from 0x07 upward mean different units in 1.0 and 2.0: 0x07 is a 1.0 processing unit
// but a 2.0 effect unit, and 0x08 is a 1.0 extension unit but a 2.0 processing unit. A parser must
// check the protocol before decoding these subtypes.
#define USB_AUDIO2_AC_PROCESSING_UNIT          0x08
#define USB_AUDIO2_AC_EXTENSION_UNIT           0x09
// Clock entities exist only in version 2.0, where they carry the sampling frequency.
#define USB_AUDIO2_AC_CLOCK_SOURCE             0x0A
#define USB_AUDIO2_AC_CLOCK_SELECTOR           0x0B
#define USB_AUDIO2_AC_CLOCK_MULTIPLIER         0x0C
#define USB_AUDIO2_AC_SAMPLE_RATE_CONVERTER    0x0D

//
// AudioStreaming interface and endpoint descriptor subtypes.
//
#define USB_AUDIO_AS_GENERAL                   0x01
// AS_GENERAL and EP_GENERAL share the value 0x01. They are told apart by the descriptor type,
// CS_INTERFACE or CS_ENDPOINT.
#define USB_AUDIO_AS_FORMAT_TYPE               0x02
#define USB_AUDIO_AS_FORMAT_SPECIFIC           0x03
#define USB_AUDIO_EP_GENERAL                   0x01

//
// Format types and format tags.
//
#define USB_AUDIO_FORMAT_TYPE_UNDEFINED        0x00
// This is the bFormatType of a FORMAT_TYPE descriptor.
#define USB_AUDIO_FORMAT_TYPE_I                0x01
#define USB_AUDIO_FORMAT_TYPE_II               0x02
#define USB_AUDIO_FORMAT_TYPE_III              0x03

// These are version 1.0 wFormatTag values. The high nibble groups them by format type: 0x0xxx for
// type I, 0x1xxx for type II and 0x2xxx for type III.
#define USB_AUDIO_FORMAT_TAG_PCM               0x0001
#define USB_AUDIO_FORMAT_TAG_PCM8              0x0002
#define USB_AUDIO_FORMAT_TAG_IEEE_FLOAT        0x0003
#define USB_AUDIO_FORMAT_TAG_ALAW              0x0004
#define USB_AUDIO_FORMAT_TAG_MULAW             0x0005
#define USB_AUDIO_FORMAT_TAG_MPEG              0x1001
#define USB_AUDIO_FORMAT_TAG_AC3               0x1002
#define USB_AUDIO_FORMAT_TAG_IEC1937_AC3       0x2001
#define USB_AUDIO_FORMAT_TAG_IEC1937_MPEG1_L1  0x2002

// Version 2.0 bmFormats bits of a type I format.
#define USB_AUDIO2_FORMAT_PCM                  0x00000001
// Version 2.0 replaces the tag with a bitmap where tag n becomes bit n - 1. For example, PCM tag 1
// is 0x01 and ALAW tag 4 is 1 << 3 = 0x08.
#define USB_AUDIO2_FORMAT_PCM8                 0x00000002
#define USB_AUDIO2_FORMAT_IEEE_FLOAT           0x00000004
#define USB_AUDIO2_FORMAT_ALAW                 0x00000008
#define USB_AUDIO2_FORMAT_MULAW                0x00000010
#define USB_AUDIO2_FORMAT_RAW_DATA             0x80000000

//
// Requests (bRequest), version 1.0.
//
#define USB_AUDIO_REQUEST_SET_CUR              0x01
// In version 1.0, each GET code is its SET code with bit 7 set: GET_CUR 0x81 = SET_CUR 0x01 |
// 0x80.
#define USB_AUDIO_REQUEST_SET_MIN              0x02
#define USB_AUDIO_REQUEST_SET_MAX              0x03
#define USB_AUDIO_REQUEST_SET_RES              0x04
#define USB_AUDIO_REQUEST_SET_MEM              0x05
#define USB_AUDIO_REQUEST_GET_CUR              0x81
#define USB_AUDIO_REQUEST_GET_MIN              0x82
#define USB_AUDIO_REQUEST_GET_MAX              0x83
#define USB_AUDIO_REQUEST_GET_RES              0x84
#define USB_AUDIO_REQUEST_GET_MEM              0x85
#define USB_AUDIO_REQUEST_GET_STAT             0xFF

//
// Requests (bRequest), version 2.0: the direction comes from bmRequestType.
//
#define USB_AUDIO2_REQUEST_CUR                 0x01
// RANGE replaces the separate MIN, MAX and RES requests of version 1.0.
#define USB_AUDIO2_REQUEST_RANGE               0x02
#define USB_AUDIO2_REQUEST_MEM                 0x03

//
// Feature unit control selectors (wValue high byte; version 2.0 numbering is the same up to 0x0A).
//
#define USB_AUDIO_FU_MUTE_CONTROL              0x01
// The control selector goes in the high byte of wValue and the channel in the low byte. For
// example, volume of channel 1 is wValue 0x0201, and wIndex is (entity ID << 8) | interface
// number.
#define USB_AUDIO_FU_VOLUME_CONTROL            0x02
#define USB_AUDIO_FU_BASS_CONTROL              0x03
#define USB_AUDIO_FU_MID_CONTROL               0x04
#define USB_AUDIO_FU_TREBLE_CONTROL            0x05
#define USB_AUDIO_FU_GRAPHIC_EQUALIZER_CONTROL 0x06
#define USB_AUDIO_FU_AUTOMATIC_GAIN_CONTROL    0x07
#define USB_AUDIO_FU_DELAY_CONTROL             0x08
#define USB_AUDIO_FU_BASS_BOOST_CONTROL        0x09
#define USB_AUDIO_FU_LOUDNESS_CONTROL          0x0A
// These three selectors exist only in version 2.0.
#define USB_AUDIO2_FU_INPUT_GAIN_CONTROL       0x0B
#define USB_AUDIO2_FU_INPUT_GAIN_PAD_CONTROL   0x0C
#define USB_AUDIO2_FU_PHASE_INVERTER_CONTROL   0x0D

// A volume value meaning "silence" (-infinity dB).
#define USB_AUDIO_VOLUME_SILENCE               ((SHORT)0x8000)

//
// Other control selectors.
//
#define USB_AUDIO_SU_CONTROL                   0x00    // version 1.0 selector: wValue 0
// Version 2.0 numbers the selector unit's control 1, not 0.
#define USB_AUDIO2_SU_SELECTOR_CONTROL         0x01
// In version 1.0 these are endpoint controls, sent with an endpoint recipient and the endpoint
// address in wIndex. Version 2.0 moves the sampling frequency to the clock source (below).
#define USB_AUDIO_EP_SAMPLING_FREQ_CONTROL     0x01
#define USB_AUDIO_EP_PITCH_CONTROL             0x02
#define USB_AUDIO2_CS_SAM_FREQ_CONTROL         0x01
#define USB_AUDIO2_CS_CLOCK_VALID_CONTROL      0x02
#define USB_AUDIO2_TE_COPY_PROTECT_CONTROL     0x01
#define USB_AUDIO2_TE_CONNECTOR_CONTROL        0x02
#define USB_AUDIO2_TE_OVERLOAD_CONTROL         0x03
#define USB_AUDIO2_AS_ACT_ALT_SETTING_CONTROL  0x01
#define USB_AUDIO2_AS_VAL_ALT_SETTINGS_CONTROL 0x02
#define USB_AUDIO2_AS_AUDIO_DATA_FORMAT_CONTROL 0x03

//
// Class-specific request types.
//
#define USB_AUDIO_REQUEST_TYPE_SET_INTERFACE   0x21
// These follow the BMREQUEST layout. 0x21 is host-to-device, class, interface; 0xA1 sets bit 7 for
// device-to-host; 0x22 and 0xA2 name an endpoint as recipient.
#define USB_AUDIO_REQUEST_TYPE_GET_INTERFACE   0xA1
#define USB_AUDIO_REQUEST_TYPE_SET_ENDPOINT    0x22
#define USB_AUDIO_REQUEST_TYPE_GET_ENDPOINT    0xA2

//
// Terminal types.
//
#define USB_AUDIO_TERMINAL_USB_UNDEFINED       0x0100
// The high byte of wTerminalType picks the group (USB, input, output, bidirectional, telephony,
// external, embedded). A low byte of 00 means an undefined type within the group.
#define USB_AUDIO_TERMINAL_USB_STREAMING       0x0101
#define USB_AUDIO_TERMINAL_USB_VENDOR_SPECIFIC 0x01FF
#define USB_AUDIO_TERMINAL_INPUT_UNDEFINED     0x0200
#define USB_AUDIO_TERMINAL_MICROPHONE          0x0201
#define USB_AUDIO_TERMINAL_DESKTOP_MICROPHONE  0x0202
#define USB_AUDIO_TERMINAL_PERSONAL_MICROPHONE 0x0203
#define USB_AUDIO_TERMINAL_OMNI_MICROPHONE     0x0204
#define USB_AUDIO_TERMINAL_MICROPHONE_ARRAY    0x0205
#define USB_AUDIO_TERMINAL_OUTPUT_UNDEFINED    0x0300
#define USB_AUDIO_TERMINAL_SPEAKER             0x0301
#define USB_AUDIO_TERMINAL_HEADPHONES          0x0302
#define USB_AUDIO_TERMINAL_HEAD_MOUNTED_DISPLAY 0x0303
#define USB_AUDIO_TERMINAL_DESKTOP_SPEAKER     0x0304
#define USB_AUDIO_TERMINAL_ROOM_SPEAKER        0x0305
#define USB_AUDIO_TERMINAL_COMMUNICATION_SPEAKER 0x0306
#define USB_AUDIO_TERMINAL_LFE_SPEAKER         0x0307
#define USB_AUDIO_TERMINAL_BIDIRECTIONAL_UNDEFINED 0x0400
#define USB_AUDIO_TERMINAL_HANDSET             0x0401
#define USB_AUDIO_TERMINAL_HEADSET             0x0402
#define USB_AUDIO_TERMINAL_SPEAKERPHONE        0x0403
#define USB_AUDIO_TERMINAL_TELEPHONY_UNDEFINED 0x0500
#define USB_AUDIO_TERMINAL_PHONE_LINE          0x0501
#define USB_AUDIO_TERMINAL_EXTERNAL_UNDEFINED  0x0600
#define USB_AUDIO_TERMINAL_ANALOG_CONNECTOR    0x0601
#define USB_AUDIO_TERMINAL_DIGITAL_AUDIO_INTERFACE 0x0602
#define USB_AUDIO_TERMINAL_LINE_CONNECTOR      0x0603
#define USB_AUDIO_TERMINAL_LEGACY_AUDIO_CONNECTOR 0x0604
#define USB_AUDIO_TERMINAL_SPDIF_INTERFACE     0x0605
#define USB_AUDIO_TERMINAL_1394_DA_STREAM      0x0606
#define USB_AUDIO_TERMINAL_1394_DV_STREAM_SOUNDTRACK 0x0607
#define USB_AUDIO_TERMINAL_EMBEDDED_UNDEFINED  0x0700

//
// Status interrupt (version 1.0): bStatusType bits.
//
#define USB_AUDIO_STATUS_INTERRUPT_PENDING     0x80
// These are bits of bStatusType in a version 1.0 status word. The low nibble names the originator,
// 0 being the AudioControl interface, so 0x80 reports a pending interrupt from it.
#define USB_AUDIO_STATUS_MEMORY_CHANGED        0x40
#define USB_AUDIO_STATUS_ORIGINATOR_MASK       0x0F
#define USB_AUDIO_STATUS_ORIGINATOR_AC         0x00

// Status interrupt (version 2.0): bInfo bits and bAttribute values.
#define USB_AUDIO2_INTERRUPT_VENDOR            0x01
// These are version 2.0 interrupt bits. bAttribute reuses the request codes: CUR, RANGE and MEM
// are 1, 2 and 3, as in USB_AUDIO2_REQUEST_*.
#define USB_AUDIO2_INTERRUPT_ENDPOINT          0x02
#define USB_AUDIO2_INTERRUPT_ATTRIBUTE_CUR     0x01
#define USB_AUDIO2_INTERRUPT_ATTRIBUTE_RANGE   0x02
#define USB_AUDIO2_INTERRUPT_ATTRIBUTE_MEM     0x03
