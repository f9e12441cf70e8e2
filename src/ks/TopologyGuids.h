//
// TopologyGuids.h: the driver's own identifiers on the topology filter: its private property
// sets, the names it gives nodes and pins, and the class GUIDs of its device-specific nodes.
//
#pragma once

#include <portcls.h>

//
// Property sets.
//

// Engine info, interface version, level set with event, jack descriptions, format test.
// {1B4400F0-9627-4EE7-A593-B37C034EF0DE}
DEFINE_GUID(KSPROPSETID_DriverPrivate,
            0x1b4400f0, 0x9627, 0x4ee7, 0xa5, 0x93, 0xb3, 0x7c, 0x03, 0x4e, 0xf0, 0xde);

// A pin's 32-byte terminal EngineInfo.
// {A210D309-0822-456B-BD3C-2196567CADA7}
DEFINE_GUID(KSPROPSETID_PinFeatureRecord,
            0xa210d309, 0x0822, 0x456b, 0xbd, 0x3c, 0x21, 0x96, 0x56, 0x7c, 0xad, 0xa7);

// A node's class GUID.
// {00A34C4A-26E6-4095-98E9-77FAE2F11FB6}
DEFINE_GUID(KSPROPSETID_NodeClass,
            0x00a34c4a, 0x26e6, 0x4095, 0x98, 0xe9, 0x77, 0xfa, 0xe2, 0xf1, 0x1f, 0xb6);

// The output-type node's terminal types.
// {ED76304D-B322-4ECB-9B9E-8E13C1465F04}
DEFINE_GUID(KSPROPSETID_OutputType,
            0xed76304d, 0xb322, 0x4ecb, 0x9b, 0x9e, 0x8e, 0x13, 0xc1, 0x46, 0x5f, 0x04);

// Effect-node parameters; also the class of DSP-switch nodes.
// {369C31B9-34E6-4640-99B6-ADD16CF11994}
DEFINE_GUID(KSPROPSETID_EffectNode,
            0x369c31b9, 0x34e6, 0x4640, 0x99, 0xb6, 0xad, 0xd1, 0x6c, 0xf1, 0x19, 0x94);

// On and off of a kind-24 node; also its class.
// {C268AAF7-E045-4B5B-B4AD-02F4FA2586ED}
DEFINE_GUID(KSPROPSETID_NodeEnable,
            0xc268aaf7, 0xe045, 0x4b5b, 0xb4, 0xad, 0x02, 0xf4, 0xfa, 0x25, 0x86, 0xed);

// Parameters of a kind-20 node; also its name and class.
// {561BABB8-E02F-4500-9BEF-E0BE8B7C4630}
DEFINE_GUID(KSPROPSETID_ParamNode,
            0x561babb8, 0xe02f, 0x4500, 0x9b, 0xef, 0xe0, 0xbe, 0x8b, 0x7c, 0x46, 0x30);

#define KSPROPERTY_DRIVERPRIVATE_ENGINE_INFO        1
#define KSPROPERTY_DRIVERPRIVATE_VERSION            2
#define KSPROPERTY_DRIVERPRIVATE_LEVEL_WITH_EVENT   3
#define KSPROPERTY_DRIVERPRIVATE_JACKS              4
#define KSPROPERTY_DRIVERPRIVATE_FORMAT_SUPPORTED   5

#define KSPROPERTY_PINFEATURERECORD_ENGINE_INFO     1
#define KSPROPERTY_NODECLASS_CLASS                  1

#define KSPROPERTY_OUTPUTTYPE_VALUES                1
#define KSPROPERTY_OUTPUTTYPE_CURRENT               2

#define KSPROPERTY_EFFECTNODE_TYPE                  1
#define KSPROPERTY_EFFECTNODE_PARAM_COUNT           2
#define KSPROPERTY_EFFECTNODE_PARAM_QUERY           3
#define KSPROPERTY_EFFECTNODE_PARAMS                4

#define KSPROPERTY_PARAMNODE_TYPE                   1
#define KSPROPERTY_PARAMNODE_PARAM_COUNT            2
#define KSPROPERTY_PARAMNODE_SET_PARAMS             3
#define KSPROPERTY_PARAMNODE_PARAMS                 4
#define KSPROPERTY_PARAMNODE_PARAM_QUERY            5

#define KSPROPERTY_NODEENABLE_ENABLE                1

// The version DriverPrivate 2 reports.
#define TOPOLOGY_INTERFACE_VERSION                  0x00030000

//
// Names and classes of device-specific nodes.
//

// Gain pad.
// {BAE3AD68-0CB6-4A9A-94B5-0BB628C41D7A}
DEFINE_GUID(NODENAME_GainPad,
            0xbae3ad68, 0x0cb6, 0x4a9a, 0x94, 0xb5, 0x0b, 0xb6, 0x28, 0xc4, 0x1d, 0x7a);

// Output type.
// {0D18F5A4-5721-4A07-92E5-843099FA8FDB}
DEFINE_GUID(NODENAME_OutputType,
            0x0d18f5a4, 0x5721, 0x4a07, 0x92, 0xe5, 0x84, 0x30, 0x99, 0xfa, 0x8f, 0xdb);

// Kind 15.
// {97491449-E534-4A7E-B14F-941B207D586D}
DEFINE_GUID(NODENAME_Kind15,
            0x97491449, 0xe534, 0x4a7e, 0xb1, 0x4f, 0x94, 0x1b, 0x20, 0x7d, 0x58, 0x6d);

// Kind 17.
// {A63DF7EA-8A37-450D-832C-5B9064235851}
DEFINE_GUID(NODENAME_Kind17,
            0xa63df7ea, 0x8a37, 0x450d, 0x83, 0x2c, 0x5b, 0x90, 0x64, 0x23, 0x58, 0x51);

// Vendor switches (kinds 18 and 19).
// {FDA49636-C86D-4E91-A707-A1252E3F19E6}
DEFINE_GUID(NODENAME_VendorSwitch,
            0xfda49636, 0xc86d, 0x4e91, 0xa7, 0x07, 0xa1, 0x25, 0x2e, 0x3f, 0x19, 0xe6);

// Soft switch.
// {DB357A6F-C4B1-4390-8C07-CBDFA9D5C047}
DEFINE_GUID(NODENAME_SoftSwitch,
            0xdb357a6f, 0xc4b1, 0x4390, 0x8c, 0x07, 0xcb, 0xdf, 0xa9, 0xd5, 0xc0, 0x47);

//
// Pin names.
//

// S/PDIF output, S/PDIF input.
// {12C15946-BA58-42C1-9F11-8341E2198622}
DEFINE_GUID(PINNAME_SpdifOut,
            0x12c15946, 0xba58, 0x42c1, 0x9f, 0x11, 0x83, 0x41, 0xe2, 0x19, 0x86, 0x22);
// {017D895C-7AE7-4F4D-B78C-CD1FFC0CE776}
DEFINE_GUID(PINNAME_SpdifIn,
            0x017d895c, 0x7ae7, 0x4f4d, 0xb7, 0x8c, 0xcd, 0x1f, 0xfc, 0x0c, 0xe7, 0x76);

// HDMI.
// {387BFC03-E7EF-4901-86E0-35B7C32B00EF}
DEFINE_GUID(PINNAME_Hdmi,
            0x387bfc03, 0xe7ef, 0x4901, 0x86, 0xe0, 0x35, 0xb7, 0xc3, 0x2b, 0x00, 0xef);

// DisplayPort.
// {21FBB329-1A4A-48DA-A076-2318A3C59B26}
DEFINE_GUID(PINNAME_DisplayPort,
            0x21fbb329, 0x1a4a, 0x48da, 0xa0, 0x76, 0x23, 0x18, 0xa3, 0xc5, 0x9b, 0x26);

// Aux.
// {5F4BB488-A646-408A-9265-8647F9C374D4}
DEFINE_GUID(PINNAME_Aux,
            0x5f4bb488, 0xa646, 0x408a, 0x92, 0x65, 0x86, 0x47, 0xf9, 0xc3, 0x74, 0xd4);

// Stereo mix.
// {8C5716E6-C984-492E-A2FB-1385F2D0F3C9}
DEFINE_GUID(PINNAME_StereoMix,
            0x8c5716e6, 0xc984, 0x492e, 0xa2, 0xfb, 0x13, 0x85, 0xf2, 0xd0, 0xf3, 0xc9);
