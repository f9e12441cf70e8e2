//
// ks.h: kernel streaming. Identifiers of properties, methods and events, data formats and
// ranges, pin descriptors, connection and stream headers, the KS device controls and the
// property sets every KS filter answers.
//
// Sizes are those of x64 Windows; the structures the driver computes with are checked below.
//
#pragma once

#include <wdm.h>

//
// Identifiers.
//
typedef struct {
    // The anonymous union overlays the Set/Id/Flags triple with a LONGLONG. That makes every
    // identifier, and every request that starts with one, 8-byte aligned. GUID (16) plus two
    // ULONGs (8) gives the 24 bytes checked at the end of the file.
    union {
        struct {
            // Set and Id together name one property, method or event item; Flags says what to do
            // with it.
            GUID Set;
            ULONG Id;
            // Holds the KSPROPERTY_TYPE_, KSMETHOD_TYPE_ or KSEVENT_TYPE_ bits below, depending on
            // which alias of this structure is in use.
            ULONG Flags;
        };
        LONGLONG Alignment;
    };
} KSIDENTIFIER, *PKSIDENTIFIER;

// All of these names share the same 24-byte layout, so code that reads Set, Id and Flags works for
// each of them.
typedef KSIDENTIFIER KSPROPERTY, *PKSPROPERTY, KSMETHOD, *PKSMETHOD, KSEVENT, *PKSEVENT;
typedef KSIDENTIFIER KSPIN_INTERFACE, *PKSPIN_INTERFACE, KSPIN_MEDIUM, *PKSPIN_MEDIUM;
typedef KSIDENTIFIER KSDEGRADE, *PKSDEGRADE;

// Property Flags bits. GET and SET are separate bits, so a handler tests them with a mask.
// BASICSUPPORT asks for a KSPROPERTY_DESCRIPTION in place of the value.
#define KSPROPERTY_TYPE_GET             0x00000001
#define KSPROPERTY_TYPE_SET             0x00000002
#define KSPROPERTY_TYPE_SETSUPPORT      0x00000100
#define KSPROPERTY_TYPE_BASICSUPPORT    0x00000200
#define KSPROPERTY_TYPE_RELATIONS       0x00000400
#define KSPROPERTY_TYPE_SERIALIZESET    0x00000800
#define KSPROPERTY_TYPE_UNSERIALIZESET  0x00001000
#define KSPROPERTY_TYPE_SERIALIZERAW    0x00002000
#define KSPROPERTY_TYPE_UNSERIALIZERAW  0x00004000
#define KSPROPERTY_TYPE_SERIALIZESIZE   0x00008000
#define KSPROPERTY_TYPE_DEFAULTVALUES   0x00010000
// The TOPOLOGY bit sits far above the request-type bits, so it can be combined with any of them.
// It marks a request that carries a node id, as in KSP_NODE.
#define KSPROPERTY_TYPE_TOPOLOGY        0x10000000

#define KSMETHOD_TYPE_NONE              0x00000000
// READ and SEND share the value 1, so a Flags test cannot tell a send from a read. WRITE is the
// separate bit 2.
#define KSMETHOD_TYPE_READ              0x00000001
#define KSMETHOD_TYPE_WRITE             0x00000002
#define KSMETHOD_TYPE_SEND              0x00000001
#define KSMETHOD_TYPE_SETSUPPORT        0x00000100
#define KSMETHOD_TYPE_BASICSUPPORT      0x00000200
#define KSMETHOD_TYPE_TOPOLOGY          0x10000000

#define KSEVENT_TYPE_ENABLE             0x00000001
#define KSEVENT_TYPE_ONESHOT            0x00000002
#define KSEVENT_TYPE_ENABLEBUFFERED     0x00000004
#define KSEVENT_TYPE_SETSUPPORT         0x00000100
#define KSEVENT_TYPE_BASICSUPPORT       0x00000200
#define KSEVENT_TYPE_QUERYBUFFER        0x00000400
#define KSEVENT_TYPE_TOPOLOGY           0x10000000

// Both names are (ULONG)-1, which is 0xFFFFFFFF. As a NodeId this value stands for the filter
// itself or for all nodes, not for one node index.
#define KSFILTER_NODE                   ((ULONG)-1)
#define KSALL_NODES                     ((ULONG)-1)

// Node-addressed property request: the 24-byte KSPROPERTY, then the node index, then Reserved
// padding to 32 bytes.
typedef struct {
    KSPROPERTY Property;
    ULONG NodeId;
    ULONG Reserved;
} KSP_NODE, *PKSP_NODE;

typedef struct {
    KSMETHOD Method;
    ULONG NodeId;
    ULONG Reserved;
} KSM_NODE, *PKSM_NODE;

typedef struct {
    KSEVENT Event;
    ULONG NodeId;
    ULONG Reserved;
} KSE_NODE, *PKSE_NODE;

// PinId indexes the filter's pin descriptors. The union lets the last 4 bytes be read as Flags or
// Reserved without changing the 32-byte size.
typedef struct {
    KSPROPERTY Property;
    ULONG PinId;
    union {
        ULONG Reserved;
        ULONG Flags;
    };
} KSP_PIN, *PKSP_PIN;

// Header of a variable-length reply. Count items follow it, and Size gives the byte length of the
// whole, so a caller can size a buffer before reading it.
typedef struct {
    ULONG Size;
    ULONG Count;
} KSMULTIPLE_ITEM, *PKSMULTIPLE_ITEM;

//
// Events.
//
#define KSEVENTF_EVENT_HANDLE           0x00000001
#define KSEVENTF_SEMAPHORE_HANDLE       0x00000002
#define KSEVENTF_EVENT_OBJECT           0x00000004
#define KSEVENTF_SEMAPHORE_OBJECT       0x00000008
#define KSEVENTF_DPC                    0x00000010
#define KSEVENTF_WORKITEM               0x00000020
#define KSEVENTF_KSWORKITEM             0x00000080

// NotificationType holds one KSEVENTF_ value and selects the valid union member. It is 4 bytes,
// then 4 of padding, then a 24-byte union: 32 bytes in all.
typedef struct {
    ULONG NotificationType;
    union {
        struct {
            HANDLE Event;
            ULONG_PTR Reserved[2];
        } EventHandle;
        struct {
            HANDLE Semaphore;
            ULONG Reserved;
            LONG Adjustment;
        } SemaphoreHandle;
        struct {
            PVOID Event;
            KPRIORITY Increment;
            ULONG_PTR Reserved;
        } EventObject;
        struct {
            PVOID Semaphore;
            KPRIORITY Increment;
            LONG Adjustment;
        } SemaphoreObject;
        // This member is never read. It fixes the union at 24 bytes with pointer alignment for
        // every variant.
        struct {
            PVOID Unused;
            LONG_PTR Alignment[2];
        } Alignment;
    };
} KSEVENTDATA, *PKSEVENTDATA;

// An enabled event. The kernel-streaming layer allocates it when a client enables an event and
// frees it when the client disables it; drivers only pass it back.
typedef struct _KSEVENT_ENTRY KSEVENT_ENTRY, *PKSEVENT_ENTRY;
struct _KSEVENT_ENTRY {
    LIST_ENTRY ListEntry;
    PVOID Object;
    PKSEVENTDATA EventData;
    ULONG NotificationType;
    const VOID *EventSet;
    const VOID *EventItem;
    PFILE_OBJECT FileObject;
    ULONG SemaphoreAdjustment;
    ULONG Reserved;
    ULONG Flags;
};

//
// Property descriptions (basic support).
//
typedef struct {
    // Reply to a BASICSUPPORT request. AccessFlags reports which KSPROPERTY_TYPE_ bits work, and
    // DescriptionSize counts this header plus any members headers after it. PropTypeSet names the
    // value type, with Set KSPROPTYPESETID_General and Id a VT_ code.
    ULONG AccessFlags;
    ULONG DescriptionSize;
    KSIDENTIFIER PropTypeSet;
    // Number of KSPROPERTY_MEMBERSHEADER blocks after this description; zero means the reply ends
    // here.
    ULONG MembersListCount;
    ULONG Reserved;
} KSPROPERTY_DESCRIPTION, *PKSPROPERTY_DESCRIPTION;

// These are plain values 1 to 3, not bits, so one header holds exactly one kind of member list.
#define KSPROPERTY_MEMBER_RANGES        0x00000001
#define KSPROPERTY_MEMBER_STEPPEDRANGES 0x00000002
#define KSPROPERTY_MEMBER_VALUES        0x00000003

#define KSPROPERTY_MEMBER_FLAG_DEFAULT                     0x00000001
#define KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL   0x00000002
#define KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_UNIFORM        0x00000004

// The member data after a header spans MembersSize × MembersCount bytes. For example, two
// KSPROPERTY_STEPPING_LONG members take 2 × 16 = 32 bytes.
typedef struct {
    ULONG MembersFlags;
    ULONG MembersSize;
    ULONG MembersCount;
    ULONG Flags;
} KSPROPERTY_MEMBERSHEADER, *PKSPROPERTY_MEMBERSHEADER;

// Both views share the same 8 bytes; the reader picks signed or unsigned by the property's VT_
// type.
typedef union {
    struct {
        LONG SignedMinimum;
        LONG SignedMaximum;
    };
    struct {
        ULONG UnsignedMinimum;
        ULONG UnsignedMaximum;
    };
} KSPROPERTY_BOUNDS_LONG, *PKSPROPERTY_BOUNDS_LONG;

typedef union {
    struct {
        LONGLONG SignedMinimum;
        LONGLONG SignedMaximum;
    };
    struct {
        ULONGLONG UnsignedMinimum;
        ULONGLONG UnsignedMaximum;
    };
} KSPROPERTY_BOUNDS_LONGLONG, *PKSPROPERTY_BOUNDS_LONGLONG;

// Reserved pads the structure so that Bounds starts at byte 8, making 16 bytes in all.
typedef struct {
    ULONG SteppingDelta;
    ULONG Reserved;
    KSPROPERTY_BOUNDS_LONG Bounds;
} KSPROPERTY_STEPPING_LONG, *PKSPROPERTY_STEPPING_LONG;

typedef struct {
    ULONGLONG SteppingDelta;
    KSPROPERTY_BOUNDS_LONGLONG Bounds;
} KSPROPERTY_STEPPING_LONGLONG, *PKSPROPERTY_STEPPING_LONGLONG;

// Variant types named in property descriptions.
#define VT_EMPTY    0
// Standard variant type codes, used as the Id of a KSPROPTYPESETID_General identifier.
#define VT_I2       2
#define VT_I4       3
#define VT_BOOL     11
#define VT_I1       16
#define VT_UI1      17
#define VT_UI2      18
#define VT_UI4      19
#define VT_I8       20
#define VT_UI8      21

DEFINE_GUID(KSPROPTYPESETID_General, 0x97E99BA0, 0xBDEA, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);

//
// Data formats and ranges.
//
typedef union {
    // FormatSize counts the whole format, including type-specific data appended after these 64
    // bytes. A KSDATARANGE_AUDIO, for example, states 88 here.
    struct {
        ULONG FormatSize;
        ULONG Flags;
        ULONG SampleSize;
        ULONG Reserved;
        GUID MajorFormat;
        GUID SubFormat;
        GUID Specifier;
    };
    // The LONGLONG member forces 8-byte alignment, so structures that extend this header round
    // their size up to a multiple of 8.
    LONGLONG Alignment;
} KSDATAFORMAT, *PKSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;

// The _BIT_ names give the same flag as a bit number: 1 << 1 == 0x2.
#define KSDATAFORMAT_ATTRIBUTES         0x00000002
#define KSDATARANGE_ATTRIBUTES          0x00000002
#define KSDATAFORMAT_BIT_ATTRIBUTES     1
#define KSDATARANGE_BIT_ATTRIBUTES      1
#define KSDATARANGE_REQUIRED_ATTRIBUTES 0x00000004

typedef struct {
    ULONG Size;
    ULONG Flags;
    GUID Attribute;
} KSATTRIBUTE, *PKSATTRIBUTE;

#define KSATTRIBUTE_REQUIRED            0x00000001

// The attribute list that follows a range with KSDATARANGE_ATTRIBUTES in a pin's range array.
typedef struct {
    // Attributes is an array of Count pointers, so attributes of different sizes can share one
    // list. A ULONG, its padding and a pointer make 16 bytes.
    ULONG Count;
    PKSATTRIBUTE *Attributes;
} KSATTRIBUTE_LIST, *PKSATTRIBUTE_LIST;

DEFINE_GUID(KSDATAFORMAT_TYPE_WILDCARD, 0x00000000, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00);
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_WILDCARD, 0x00000000, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00);
DEFINE_GUID(KSDATAFORMAT_SPECIFIER_WILDCARD, 0x00000000, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00);
DEFINE_GUID(KSDATAFORMAT_SPECIFIER_NONE, 0x0F6417D6, 0xC318, 0x11D0, 0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
DEFINE_GUID(GUID_NULL, 0x00000000, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00);

// Forwards to IsEqualGUID, so aligned and unaligned arguments are compared the same way.
inline bool IsEqualGUIDAligned(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }

//
// Pins.
//
typedef enum {
    // Values start at 1, so a zeroed descriptor has no valid data flow.
    KSPIN_DATAFLOW_IN = 1,
    KSPIN_DATAFLOW_OUT,
} KSPIN_DATAFLOW, *PKSPIN_DATAFLOW;

typedef enum {
    // SINK (1) | SOURCE (2) equals 3, the value of BOTH, so a bit test for either also accepts
    // BOTH. BRIDGE is 4.
    KSPIN_COMMUNICATION_NONE,
    KSPIN_COMMUNICATION_SINK,
    KSPIN_COMMUNICATION_SOURCE,
    KSPIN_COMMUNICATION_BOTH,
    KSPIN_COMMUNICATION_BRIDGE,
} KSPIN_COMMUNICATION, *PKSPIN_COMMUNICATION;

typedef struct {
    // Each count gives the length of the array beside it. DataRanges holds pointers, so ranges of
    // different sizes can be listed together.
    ULONG InterfacesCount;
    const KSPIN_INTERFACE *Interfaces;
    ULONG MediumsCount;
    const KSPIN_MEDIUM *Mediums;
    ULONG DataRangesCount;
    const PKSDATARANGE *DataRanges;
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    const GUID *Category;
    const GUID *Name;
    // Reserved overlays only the count and its padding; the pointer lies beyond it, so the union
    // is 16 bytes.
    union {
        LONGLONG Reserved;
        struct {
            ULONG ConstrainedDataRangesCount;
            PKSDATARANGE *ConstrainedDataRanges;
        };
    };
} KSPIN_DESCRIPTOR, *PKSPIN_DESCRIPTOR;
typedef const KSPIN_DESCRIPTOR *PCKSPIN_DESCRIPTOR;

typedef struct {
    ULONG PossibleCount;
    ULONG CurrentCount;
} KSPIN_CINSTANCES, *PKSPIN_CINSTANCES;

typedef struct {
    // SymbolicLinkName is declared with one WCHAR but continues past the structure. Size states
    // the full length, name included.
    ULONG Size;
    ULONG Pin;
    WCHAR SymbolicLinkName[1];
} KSPIN_PHYSICALCONNECTION, *PKSPIN_PHYSICALCONNECTION;

typedef struct {
    // KSFILTER_NODE in FromNode or ToNode stands for the filter's own pins; the matching Pin field
    // then holds the pin id.
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} KSTOPOLOGY_CONNECTION, *PKSTOPOLOGY_CONNECTION;

// These classes rise in value. EXCLUSIVE is the largest ULONG, above HIGH.
#define KSPRIORITY_LOW          0x00000001
#define KSPRIORITY_NORMAL       0x40000000
#define KSPRIORITY_HIGH         0x80000000
#define KSPRIORITY_EXCLUSIVE    0xFFFFFFFF

typedef struct {
    ULONG PriorityClass;
    ULONG PrioritySubClass;
} KSPRIORITY, *PKSPRIORITY;

// Two 24-byte identifiers, PinId padded to 8, the peer handle and the 8-byte priority make 72
// bytes.
typedef struct {
    KSPIN_INTERFACE Interface;
    KSPIN_MEDIUM Medium;
    ULONG PinId;
    HANDLE PinToHandle;
    KSPRIORITY Priority;
} KSPIN_CONNECT, *PKSPIN_CONNECT;

typedef enum {
    // Ordinal values 0 to 3, so states can be compared by number, with STOP lowest and RUN
    // highest.
    KSSTATE_STOP,
    KSSTATE_ACQUIRE,
    KSSTATE_PAUSE,
    KSSTATE_RUN,
} KSSTATE, *PKSSTATE;

typedef struct {
    LONGLONG Time;
    ULONG Numerator;
    ULONG Denominator;
} KSTIME, *PKSTIME;

typedef struct {
    // FrameExtent is the capacity of the buffer at Data, and DataUsed counts the valid bytes
    // within it.
    ULONG Size;
    ULONG TypeSpecificFlags;
    KSTIME PresentationTime;
    LONGLONG Duration;
    ULONG FrameExtent;
    ULONG DataUsed;
    PVOID Data;
    ULONG OptionsFlags;
    ULONG Reserved;
} KSSTREAM_HEADER, *PKSSTREAM_HEADER;

// TIMEVALID says whether PresentationTime may be read. ENDOFSTREAM skips to bit 9 (0x200).
#define KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT    0x00000001
#define KSSTREAM_HEADER_OPTIONSF_PREROLL        0x00000002
#define KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY 0x00000004
#define KSSTREAM_HEADER_OPTIONSF_TYPECHANGED    0x00000008
#define KSSTREAM_HEADER_OPTIONSF_TIMEVALID      0x00000010
#define KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM    0x00000200

typedef struct {
    // Frames × FrameSize gives the buffering requested; for example, 4 frames of 4096 bytes make
    // 16384 bytes.
    ULONG RequirementsFlags;
    ULONG PoolType;
    ULONG Frames;
    ULONG FrameSize;
    ULONG FileAlignment;
    ULONG Reserved;
} KSALLOCATOR_FRAMING, *PKSALLOCATOR_FRAMING;

typedef struct {
    GUID Manufacturer;
    GUID Product;
    GUID Component;
    GUID Name;
    ULONG Version;
    ULONG Revision;
} KSCOMPONENTID, *PKSCOMPONENTID;

typedef enum {
    KSRESET_BEGIN,
    KSRESET_END,
} KSRESET;

//
// Interfaces, mediums and the pin-create name.
//
#define KSINTERFACE_STANDARD_STREAMING  0
#define KSINTERFACE_STANDARD_LOOPED_STREAMING 1
#define KSINTERFACE_STANDARD_CONTROL    2
#define KSMEDIUM_TYPE_ANYINSTANCE       0
#define KSMEDIUM_STANDARD_DEVIO         KSMEDIUM_TYPE_ANYINSTANCE

DEFINE_GUID(KSINTERFACESETID_Standard, 0x1A8766A0, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
DEFINE_GUID(KSMEDIUMSETID_Standard, 0x4747B320, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
DEFINE_GUID(KSNAME_Pin, 0x146F1A80, 0x4791, 0x11D0, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
// The KSNAME_Pin GUID written out as text.
#define KSSTRING_Pin TEXT("{146F1A80-4791-11D0-A5D6-28DB04C10000}")

//
// Property sets every filter and pin answers.
//
DEFINE_GUID(KSPROPSETID_General, 0x1464EDA5, 0x6A8F, 0x11D1, 0x9A, 0xA7, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
DEFINE_GUID(KSPROPSETID_Pin, 0x8C134960, 0x51AD, 0x11CF, 0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00);
DEFINE_GUID(KSPROPSETID_Topology, 0x720D4AC0, 0x7533, 0x11D0, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
DEFINE_GUID(KSPROPSETID_Connection, 0x1D58C920, 0xAC9B, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);

typedef enum {
    KSPROPERTY_GENERAL_COMPONENTID,
} KSPROPERTY_GENERAL;

typedef enum {
    // Ids of KSPROPSETID_Pin, numbered 0 to 16 in declaration order, so inserting an entry shifts
    // every later id.
    KSPROPERTY_PIN_CINSTANCES,
    KSPROPERTY_PIN_CTYPES,
    KSPROPERTY_PIN_DATAFLOW,
    KSPROPERTY_PIN_DATARANGES,
    KSPROPERTY_PIN_DATAINTERSECTION,
    KSPROPERTY_PIN_INTERFACES,
    KSPROPERTY_PIN_MEDIUMS,
    KSPROPERTY_PIN_COMMUNICATION,
    KSPROPERTY_PIN_GLOBALCINSTANCES,
    KSPROPERTY_PIN_NECESSARYINSTANCES,
    KSPROPERTY_PIN_PHYSICALCONNECTION,
    KSPROPERTY_PIN_CATEGORY,
    KSPROPERTY_PIN_NAME,
    KSPROPERTY_PIN_CONSTRAINEDDATARANGES,
    KSPROPERTY_PIN_PROPOSEDATAFORMAT,
    KSPROPERTY_PIN_PROPOSEDATAFORMAT2,
    KSPROPERTY_PIN_MODEDATAFORMATS,
} KSPROPERTY_PIN;

typedef enum {
    // CONNECTIONS replies with KSTOPOLOGY_CONNECTION items behind a KSMULTIPLE_ITEM header.
    KSPROPERTY_TOPOLOGY_CATEGORIES,
    KSPROPERTY_TOPOLOGY_NODES,
    KSPROPERTY_TOPOLOGY_CONNECTIONS,
    KSPROPERTY_TOPOLOGY_NAME,
} KSPROPERTY_TOPOLOGY;

typedef enum {
    KSPROPERTY_CONNECTION_STATE,
    KSPROPERTY_CONNECTION_PRIORITY,
    KSPROPERTY_CONNECTION_DATAFORMAT,
    KSPROPERTY_CONNECTION_ALLOCATORFRAMING,
    KSPROPERTY_CONNECTION_PROPOSEDATAFORMAT,
    KSPROPERTY_CONNECTION_ACQUIREORDERING,
    KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX,
    KSPROPERTY_CONNECTION_STARTAT,
} KSPROPERTY_CONNECTION;

//
// Device controls of kernel-streaming objects.
//
#define IOCTL_KS_PROPERTY       CTL_CODE(FILE_DEVICE_KS, 0x000, METHOD_NEITHER, FILE_ANY_ACCESS)
// All of these use METHOD_NEITHER, so the I/O manager passes the caller's buffer pointers through
// without copying or mapping them.
#define IOCTL_KS_ENABLE_EVENT   CTL_CODE(FILE_DEVICE_KS, 0x001, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_KS_DISABLE_EVENT  CTL_CODE(FILE_DEVICE_KS, 0x002, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_KS_METHOD         CTL_CODE(FILE_DEVICE_KS, 0x003, METHOD_NEITHER, FILE_ANY_ACCESS)
// WRITE_STREAM needs write access and READ_STREAM needs read access; the rest accept any access.
#define IOCTL_KS_WRITE_STREAM   CTL_CODE(FILE_DEVICE_KS, 0x004, METHOD_NEITHER, FILE_WRITE_ACCESS)
#define IOCTL_KS_READ_STREAM    CTL_CODE(FILE_DEVICE_KS, 0x005, METHOD_NEITHER, FILE_READ_ACCESS)
#define IOCTL_KS_RESET_STATE    CTL_CODE(FILE_DEVICE_KS, 0x006, METHOD_NEITHER, FILE_ANY_ACCESS)

//
// Layout checks (x64).
//
C_ASSERT(sizeof(KSIDENTIFIER) == 24);
C_ASSERT(sizeof(KSP_PIN) == 32);
C_ASSERT(sizeof(KSP_NODE) == 32);
C_ASSERT(sizeof(KSE_NODE) == 32);
// 4 bytes of NotificationType, 4 of padding to the pointer-aligned union, and a 24-byte union.
C_ASSERT(sizeof(KSEVENTDATA) == 32);
C_ASSERT(sizeof(KSMULTIPLE_ITEM) == 8);
// 4 + 4 + 24 + 4 + 4 = 40.
C_ASSERT(sizeof(KSPROPERTY_DESCRIPTION) == 40);
C_ASSERT(sizeof(KSPROPERTY_MEMBERSHEADER) == 16);
C_ASSERT(sizeof(KSPROPERTY_STEPPING_LONG) == 16);
C_ASSERT(sizeof(KSPROPERTY_BOUNDS_LONG) == 8);
// Four ULONGs (16) plus three GUIDs (48) = 64.
C_ASSERT(sizeof(KSDATAFORMAT) == 64);
C_ASSERT(sizeof(KSATTRIBUTE) == 24);
C_ASSERT(sizeof(KSATTRIBUTE_LIST) == 16);
// Three count/pointer pairs at 16 bytes each (48), two enums (8), two GUID pointers (16) and the
// 16-byte union = 88.
C_ASSERT(sizeof(KSPIN_DESCRIPTOR) == 88);
C_ASSERT(sizeof(KSPIN_CONNECT) == 72);
// 8 + 16 (KSTIME) + 8 + 4 + 4 + 8 + 4 + 4 = 56.
C_ASSERT(sizeof(KSSTREAM_HEADER) == 56);
C_ASSERT(sizeof(KSPIN_CINSTANCES) == 8);
C_ASSERT(sizeof(KSTOPOLOGY_CONNECTION) == 16);
C_ASSERT(sizeof(KSCOMPONENTID) == 72);
// CTL_CODE packs device type << 16, access << 14, function << 2 and method. With FILE_DEVICE_KS
// 0x2F and METHOD_NEITHER 3, function 0 gives 0x002F0003.
C_ASSERT(IOCTL_KS_PROPERTY == 0x002F0003);
C_ASSERT(IOCTL_KS_ENABLE_EVENT == 0x002F0007);
C_ASSERT(IOCTL_KS_DISABLE_EVENT == 0x002F000B);
// Function 4 gives 4 << 2 | 3 = 0x13, and write access adds 2 << 14 = 0x8000, so the code is
// 0x002F8013. READ_STREAM adds 0x4000 instead: 0x002F4017.
C_ASSERT(IOCTL_KS_WRITE_STREAM == 0x002F8013);
C_ASSERT(IOCTL_KS_READ_STREAM == 0x002F4017);
C_ASSERT(IOCTL_KS_RESET_STATE == 0x002F001B);
