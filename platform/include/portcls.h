//
// portcls.h: the port class driver. Adapter-driver entry points, ports and the interfaces that
// miniports implement, filter descriptors and automation tables, registry keys, resource lists,
// service groups, power management and subdevice registration.
//
#pragma once

#include <wdm.h>
#include <punknown.h>
#include <ks.h>
#include <ksmedia.h>
#include <drmk.h>

//
// Class and interface identifiers.
//
DEFINE_GUID(IID_IMiniport, 0xB4C90A24, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
// The IID_ values name interfaces for QueryInterface. The CLSID_PortWaveCyclic and
// CLSID_PortTopology values are what PcNewPort takes as ClassId.
DEFINE_GUID(IID_IPort, 0xB4C90A25, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(IID_IPortWaveCyclic, 0xB4C90A26, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(IID_IMiniportWaveCyclic, 0xB4C90A27, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(IID_IMiniportWaveCyclicStream, 0xB4C90A28, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(CLSID_PortWaveCyclic, 0xB4C90A2A, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(IID_IPortTopology, 0xB4C90A30, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(IID_IMiniportTopology, 0xB4C90A31, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(CLSID_PortTopology, 0xB4C90A32, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);

DEFINE_GUID(IID_IResourceList, 0x22C6AC60, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
DEFINE_GUID(IID_IDmaChannel, 0x22C6AC61, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
DEFINE_GUID(IID_IServiceSink, 0x22C6AC64, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
DEFINE_GUID(IID_IServiceGroup, 0x22C6AC65, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);

DEFINE_GUID(IID_IRegistryKey, 0xE8DA4302, 0xF304, 0x11D0, 0x95, 0x8B, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
DEFINE_GUID(IID_IPortEvents, 0xA80F29C4, 0x5498, 0x11D2, 0x95, 0xD9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
DEFINE_GUID(IID_IPowerNotify, 0x3DD648B8, 0x969F, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
DEFINE_GUID(IID_IAdapterPowerManagement, 0x793417D0, 0x35FE, 0x11D1, 0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1, 0xB0);
DEFINE_GUID(IID_IPortClsVersion, 0x7D89A7BB, 0x869B, 0x4567, 0x8D, 0xBE, 0x1E, 0x16, 0x8C, 0xC8, 0x53, 0xDE);
DEFINE_GUID(IID_IUnregisterSubdevice, 0x16738177, 0xE199, 0x41F9, 0x9A, 0x87, 0xAB, 0xB2, 0xA5, 0x43, 0x2F, 0x21);
DEFINE_GUID(IID_IUnregisterPhysicalConnection, 0x6C38E231, 0x2A0D, 0x428D, 0x81, 0xF8, 0x07, 0xCC, 0x42, 0x8B, 0xB9, 0xA4);
DEFINE_GUID(IID_IMiniportAudioSignalProcessing, 0xB532678C, 0xBE50, 0x472D, 0x99, 0x73, 0x8A, 0x6F, 0x16, 0x59, 0x49, 0x89);

//
// Sizes and limits.
//
// PortCls keeps its own state in the first bytes of the adapter's device extension; the adapter
// driver's part starts right after them.
#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))

// In a PCCONNECTION_DESCRIPTOR, this value in FromNode or ToNode means the filter itself rather
// than one of its nodes. The matching pin field is then a filter pin index.
#define PCFILTER_NODE KSFILTER_NODE

// Versions reported by IPortClsVersion.
enum {
    // IPortClsVersion::GetVersion returns one of these. Starting from kVersionInvalid = -1 makes
    // kVersionWin98 0, and later entries follow in declaration order, so the list must not be
    // reordered.
    kVersionInvalid = -1,
    kVersionWin98,
    kVersionWin98SE,
    kVersionWin2K,
    kVersionWin98SE_QFE2,
    kVersionWin2K_SP2,
    kVersionWinME,
    kVersionWin98SE_QFE3,
    kVersionWinME_QFE1,
    kVersionWinXP,
    kVersionWinXPSP1,
    kVersionWinServer2003,
    kVersionWin2K_UAAQFE,
    kVersionWinXP_UAAQFE,
    kVersionWinServer2003_UAAQFE,
};

// Passed as the ULONG RegistryKeyType argument of PcNewRegistryKey and IPort::NewRegistryKey,
// using the values fixed by this order.
typedef enum {
    GeneralRegistryKey,
    DeviceRegistryKey,
    DriverRegistryKey,
    HwProfileRegistryKey,
    DeviceInterfaceRegistryKey,
} REGISTRY_KEY_TYPE;

// Passed as DmaWidth to IPortWaveCyclic::NewMasterDmaChannel; DMA_SPEED below is taken by both the
// master and the slave channel calls.
typedef enum _DMA_WIDTH {
    Width8Bits,
    Width16Bits,
    Width32Bits,
    Width64Bits,
    WidthNoWrap,
    MaximumDmaWidth,
} DMA_WIDTH, *PDMA_WIDTH;

typedef enum _DMA_SPEED {
    Compatible,
    TypeA,
    TypeB,
    TypeC,
    TypeF,
    MaximumDmaSpeed,
} DMA_SPEED, *PDMA_SPEED;

// These are incomplete types used here only through pointers.
typedef struct _DMA_ADAPTER *PADAPTER_OBJECT;
typedef struct _RTL_QUERY_REGISTRY_TABLE *PRTL_QUERY_REGISTRY_TABLE;

//
// Automation tables: properties, methods and events of a filter, pin or node.
//
struct _PCPROPERTY_REQUEST;
// The forward declarations let the handler typedefs below take request pointers before the request
// structures are defined.
struct _PCMETHOD_REQUEST;
struct _PCEVENT_REQUEST;
typedef struct _PCPROPERTY_REQUEST PCPROPERTY_REQUEST, *PPCPROPERTY_REQUEST;
typedef struct _PCMETHOD_REQUEST PCMETHOD_REQUEST, *PPCMETHOD_REQUEST;
typedef struct _PCEVENT_REQUEST PCEVENT_REQUEST, *PPCEVENT_REQUEST;

typedef NTSTATUS (*PCPFNPROPERTY_HANDLER)(PPCPROPERTY_REQUEST PropertyRequest);
typedef NTSTATUS (*PCPFNMETHOD_HANDLER)(PPCMETHOD_REQUEST MethodRequest);
typedef NTSTATUS (*PCPFNEVENT_HANDLER)(PPCEVENT_REQUEST EventRequest);

// Set and Id together identify a property. Flags says which request types Handler accepts, using
// the PCPROPERTY_ITEM_FLAG_ values, which equal the KSPROPERTY_TYPE_ bits.
typedef struct {
    const GUID *Set;
    ULONG Id;
    ULONG Flags;
#define PCPROPERTY_ITEM_FLAG_GET            KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET            KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT   KSPROPERTY_TYPE_BASICSUPPORT
#define PCPROPERTY_ITEM_FLAG_DEFAULTVALUES  KSPROPERTY_TYPE_DEFAULTVALUES
#define PCPROPERTY_ITEM_FLAG_SERIALIZERAW   KSPROPERTY_TYPE_SERIALIZERAW
#define PCPROPERTY_ITEM_FLAG_UNSERIALIZERAW KSPROPERTY_TYPE_UNSERIALIZERAW
#define PCPROPERTY_ITEM_FLAG_SERIALIZESIZE  KSPROPERTY_TYPE_SERIALIZESIZE
// Shorthand for all three serialization flags ORed together.
#define PCPROPERTY_ITEM_FLAG_SERIALIZE \
    (PCPROPERTY_ITEM_FLAG_SERIALIZERAW | PCPROPERTY_ITEM_FLAG_UNSERIALIZERAW | \
     PCPROPERTY_ITEM_FLAG_SERIALIZESIZE)
    PCPFNPROPERTY_HANDLER Handler;
} PCPROPERTY_ITEM, *PPCPROPERTY_ITEM;

typedef struct {
    const GUID *Set;
    ULONG Id;
    ULONG Flags;
#define PCMETHOD_ITEM_FLAG_NONE         KSMETHOD_TYPE_NONE
#define PCMETHOD_ITEM_FLAG_READ         KSMETHOD_TYPE_READ
#define PCMETHOD_ITEM_FLAG_WRITE        KSMETHOD_TYPE_WRITE
#define PCMETHOD_ITEM_FLAG_BASICSUPPORT KSMETHOD_TYPE_BASICSUPPORT
    PCPFNMETHOD_HANDLER Handler;
} PCMETHOD_ITEM, *PPCMETHOD_ITEM;

typedef struct {
    const GUID *Set;
    ULONG Id;
    ULONG Flags;
#define PCEVENT_ITEM_FLAG_ENABLE        KSEVENT_TYPE_ENABLE
#define PCEVENT_ITEM_FLAG_ONESHOT       KSEVENT_TYPE_ONESHOT
#define PCEVENT_ITEM_FLAG_BASICSUPPORT  KSEVENT_TYPE_BASICSUPPORT
    PCPFNEVENT_HANDLER Handler;
} PCEVENT_ITEM, *PPCEVENT_ITEM;

// Each ItemSize is the stride for walking its array, so an item array may use larger structures
// that begin with the PC..._ITEM layout. Each Count is the number of items.
typedef struct {
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM *Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const PCMETHOD_ITEM *Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM *Events;
    ULONG Reserved;
} PCAUTOMATION_TABLE, *PPCAUTOMATION_TABLE;

// The stride and count come from the array itself via sizeof and SIZEOF_ARRAY, so PropertyTable
// must be a real array, not a pointer. The method and event parts are left empty.
#define DEFINE_PCAUTOMATION_TABLE_PROP(AutomationTable, PropertyTable) \
    const PCAUTOMATION_TABLE AutomationTable = {                        \
        sizeof(PropertyTable[0]), SIZEOF_ARRAY(PropertyTable),           \
        (const PCPROPERTY_ITEM *)PropertyTable, 0, 0, NULL, 0, 0, NULL, 0}

// Like DEFINE_PCAUTOMATION_TABLE_PROP, but it also fills the event part; methods stay empty.
// SIZEOF_ARRAY only has to be defined where the macro is used.
#define DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationTable, PropertyTable, EventTable) \
    const PCAUTOMATION_TABLE AutomationTable = {                                      \
        sizeof(PropertyTable[0]), SIZEOF_ARRAY(PropertyTable),                         \
        (const PCPROPERTY_ITEM *)PropertyTable, 0, 0, NULL,                            \
        sizeof(EventTable[0]), SIZEOF_ARRAY(EventTable),                               \
        (const PCEVENT_ITEM *)EventTable, 0}

#ifndef SIZEOF_ARRAY
// The #ifndef guard keeps a definition supplied by another header.
#define SIZEOF_ARRAY(ar) (sizeof(ar) / sizeof((ar)[0]))
#endif

struct _PCPROPERTY_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCPROPERTY_ITEM *PropertyItem;
    // Verb carries the request's KSPROPERTY_TYPE_ bits, so a handler can test it against the same
    // PCPROPERTY_ITEM_FLAG_ values as its table entry.
    ULONG Verb;
    ULONG InstanceSize;
    PVOID Instance;
    // Value points to ValueSize bytes that the handler reads for a set and fills for a get.
    // Instance and InstanceSize describe the extra input that follows the property identifier.
    ULONG ValueSize;
    PVOID Value;
    PIRP Irp;
};

struct _PCMETHOD_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCMETHOD_ITEM *MethodItem;
    ULONG Verb;
};

// ADD, REMOVE and SUPPORT are distinct bits, so Verb can be tested with a bitwise AND.
#define PCEVENT_VERB_NONE       0
#define PCEVENT_VERB_ADD        1
#define PCEVENT_VERB_REMOVE     2
#define PCEVENT_VERB_SUPPORT    4

struct _PCEVENT_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCEVENT_ITEM *EventItem;
    PKSEVENT_ENTRY EventEntry;
    ULONG Verb;
    PIRP Irp;
};

//
// Filter descriptors.
//
typedef struct {
    // Instance limits for this pin: across all filters, per filter, and the number each filter
    // needs.
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE *AutomationTable;
    // The KS pin descriptor is embedded by value, which accounts for most of the 112-byte size
    // asserted below.
    KSPIN_DESCRIPTOR KsPinDescriptor;
} PCPIN_DESCRIPTOR, *PPCPIN_DESCRIPTOR;

typedef struct {
    ULONG Flags;
    const PCAUTOMATION_TABLE *AutomationTable;
    const GUID *Type;
    const GUID *Name;
} PCNODE_DESCRIPTOR, *PPCNODE_DESCRIPTOR;

// Each descriptor links an output pin of one node, or of the filter when it is PCFILTER_NODE, to
// an input pin of another.
typedef struct {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} PCCONNECTION_DESCRIPTOR, *PPCCONNECTION_DESCRIPTOR;

// PinSize and NodeSize are strides like the ItemSize fields of PCAUTOMATION_TABLE. Connections and
// Categories have no size field, so those arrays hold plain PCCONNECTION_DESCRIPTOR and GUID
// elements.
typedef struct {
    ULONG Version;
    const PCAUTOMATION_TABLE *AutomationTable;
    ULONG PinSize;
    ULONG PinCount;
    const PCPIN_DESCRIPTOR *Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR *Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR *Connections;
    ULONG CategoryCount;
    const GUID *Categories;
} PCFILTER_DESCRIPTOR, *PPCFILTER_DESCRIPTOR;

// These checks fix the 64-bit layouts. An item is an 8-byte pointer plus two ULONGs plus an 8-byte
// handler, 24 bytes. The automation table is three 16-byte groups plus Reserved, 52 bytes, padded
// to 56.
C_ASSERT(sizeof(PCPROPERTY_ITEM) == 24);
C_ASSERT(sizeof(PCMETHOD_ITEM) == 24);
C_ASSERT(sizeof(PCEVENT_ITEM) == 24);
C_ASSERT(sizeof(PCAUTOMATION_TABLE) == 56);
C_ASSERT(sizeof(PCPROPERTY_REQUEST) == 72);
C_ASSERT(sizeof(PCEVENT_REQUEST) == 56);
// Three ULONGs padded to 16 bytes plus the 8-byte table pointer put KsPinDescriptor at offset 24.
// That leaves exactly 88 bytes for it within the 112.
C_ASSERT(sizeof(PCPIN_DESCRIPTOR) == 112);
C_ASSERT(sizeof(PCNODE_DESCRIPTOR) == 32);
C_ASSERT(sizeof(PCCONNECTION_DESCRIPTOR) == 16);
C_ASSERT(sizeof(PCFILTER_DESCRIPTOR) == 80);

//
// IResourceList: the hardware resources of a device.
//
DECLARE_INTERFACE_(IResourceList, IUnknown)
{
    // This declares QueryInterface, AddRef and Release first, so the interface's own methods keep
    // their vtable slots after the IUnknown ones.
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(ULONG, NumberOfEntries)(THIS) PURE;
    // NumberOfEntriesOfType counts only entries of Type. The Index of the Find... methods counts
    // among those same entries, starting at 0.
    STDMETHOD_(ULONG, NumberOfEntriesOfType)(THIS_ CM_RESOURCE_TYPE Type) PURE;
    STDMETHOD_(PCM_PARTIAL_RESOURCE_DESCRIPTOR, FindTranslatedEntry)(THIS_ CM_RESOURCE_TYPE Type, ULONG Index) PURE;
    STDMETHOD_(PCM_PARTIAL_RESOURCE_DESCRIPTOR, FindUntranslatedEntry)(THIS_ CM_RESOURCE_TYPE Type, ULONG Index) PURE;
    // Taking both forms in one call keeps the translated and untranslated lists parallel entry for
    // entry.
    STDMETHOD_(NTSTATUS, AddEntry)(THIS_ PCM_PARTIAL_RESOURCE_DESCRIPTOR Translated,
                                   PCM_PARTIAL_RESOURCE_DESCRIPTOR Untranslated) PURE;
    // Copies the Index-th entry of Type from Parent, so a miniport can be given a subset of the
    // adapter's resources.
    STDMETHOD_(NTSTATUS, AddEntryFromParent)(THIS_ IResourceList *Parent, CM_RESOURCE_TYPE Type, ULONG Index) PURE;
    STDMETHOD_(PCM_RESOURCE_LIST, TranslatedList)(THIS) PURE;
    STDMETHOD_(PCM_RESOURCE_LIST, UntranslatedList)(THIS) PURE;
};
typedef IResourceList *PRESOURCELIST;

//
// IRegistryKey: a registry key opened through PortCls.
//
DECLARE_INTERFACE_(IRegistryKey, IUnknown)
{
    // These mirror the Zw registry calls on the key this object holds, without a handle argument,
    // and follow the same size-query results.
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(NTSTATUS, QueryKey)(THIS_ KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                                   ULONG Length, PULONG ResultLength) PURE;
    STDMETHOD_(NTSTATUS, EnumerateKey)(THIS_ ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                                       PVOID KeyInformation, ULONG Length, PULONG ResultLength) PURE;
    STDMETHOD_(NTSTATUS, QueryValueKey)(THIS_ PUNICODE_STRING ValueName,
                                        KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                        PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) PURE;
    STDMETHOD_(NTSTATUS, EnumerateValueKey)(THIS_ ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                            PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) PURE;
    // Unlike ZwSetValueKey, this takes no TitleIndex.
    STDMETHOD_(NTSTATUS, SetValueKey)(THIS_ PUNICODE_STRING ValueName, ULONG Type, PVOID Data, ULONG DataSize) PURE;
    STDMETHOD_(NTSTATUS, QueryRegistryValues)(THIS_ PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context) PURE;
    // Creates or opens SubKeyName below this key as a new IRegistryKey. Disposition receives
    // REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
    STDMETHOD_(NTSTATUS, NewSubKey)(THIS_ IRegistryKey **RegistrySubKey, PUNKNOWN OuterUnknown,
                                    ACCESS_MASK DesiredAccess, PUNICODE_STRING SubKeyName,
                                    ULONG CreateOptions, PULONG Disposition) PURE;
    // Deletes the key this object refers to; the object itself must still be released.
    STDMETHOD_(NTSTATUS, DeleteKey)(THIS) PURE;
};
typedef IRegistryKey *PREGISTRYKEY;

//
// Service sinks and groups: deferred servicing of streams.
//
DECLARE_INTERFACE_(IServiceSink, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(void, RequestService)(THIS) PURE;
};
typedef IServiceSink *PSERVICESINK;

// Declares the override in the implementing class in one line; the class must still define it.
#define IMP_IServiceSink STDMETHODIMP_(void) RequestService(void)

// A service group is itself a sink, so groups can be added to other groups. Requesting service on
// it services the members added with AddMember.
DECLARE_INTERFACE_(IServiceGroup, IServiceSink)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(void, RequestService)(THIS) PURE;
    STDMETHOD_(NTSTATUS, AddMember)(THIS_ PSERVICESINK pServiceSink) PURE;
    STDMETHOD_(void, RemoveMember)(THIS_ PSERVICESINK pServiceSink) PURE;
    STDMETHOD_(void, SupportDelayedService)(THIS) PURE;
    STDMETHOD_(void, RequestDelayedService)(THIS_ ULONGLONG ullDelay) PURE;
    STDMETHOD_(void, CancelDelayedService)(THIS) PURE;
};
typedef IServiceGroup *PSERVICEGROUP;

//
// DMA channels: the cyclic buffer of a wave stream.
//
DECLARE_INTERFACE_(IDmaChannel, IUnknown)
{
    // The channel keeps an allocated size and a current size. SetBufferSize chooses how much of
    // the allocation (AllocatedBufferSize) the stream uses, and BufferSize reports that choice.
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(NTSTATUS, AllocateBuffer)(THIS_ ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) PURE;
    STDMETHOD_(void, FreeBuffer)(THIS) PURE;
    STDMETHOD_(ULONG, TransferCount)(THIS) PURE;
    STDMETHOD_(ULONG, MaximumBufferSize)(THIS) PURE;
    STDMETHOD_(ULONG, AllocatedBufferSize)(THIS) PURE;
    STDMETHOD_(ULONG, BufferSize)(THIS) PURE;
    STDMETHOD_(void, SetBufferSize)(THIS_ ULONG BufferSize) PURE;
    STDMETHOD_(PVOID, SystemAddress)(THIS) PURE;
    STDMETHOD_(PHYSICAL_ADDRESS, PhysicalAddress)(THIS) PURE;
    STDMETHOD_(PADAPTER_OBJECT, GetAdapterObject)(THIS) PURE;
    STDMETHOD_(void, CopyTo)(THIS_ PVOID Destination, PVOID Source, ULONG ByteCount) PURE;
    STDMETHOD_(void, CopyFrom)(THIS_ PVOID Destination, PVOID Source, ULONG ByteCount) PURE;
};
typedef IDmaChannel *PDMACHANNEL;

// Incomplete type, returned only through NewSlaveDmaChannel.
struct IDmaChannelSlave;
typedef IDmaChannelSlave *PDMACHANNELSLAVE;

// The last declaration has no semicolon, so the macro is written IMP_IDmaChannel; inside a class,
// like the other IMP_ macros.
#define IMP_IDmaChannel                                                                    \
    STDMETHODIMP_(NTSTATUS) AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint); \
    STDMETHODIMP_(void) FreeBuffer(void);                                                  \
    STDMETHODIMP_(ULONG) TransferCount(void);                                              \
    STDMETHODIMP_(ULONG) MaximumBufferSize(void);                                          \
    STDMETHODIMP_(ULONG) AllocatedBufferSize(void);                                        \
    STDMETHODIMP_(ULONG) BufferSize(void);                                                 \
    STDMETHODIMP_(void) SetBufferSize(ULONG BufferSize);                                   \
    STDMETHODIMP_(PVOID) SystemAddress(void);                                              \
    STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress(void);                                 \
    STDMETHODIMP_(PADAPTER_OBJECT) GetAdapterObject(void);                                 \
    STDMETHODIMP_(void) CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount);          \
    STDMETHODIMP_(void) CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount)

//
// Ports.
//
DECLARE_INTERFACE_(IPort, IUnknown)
{
    // Binds the miniport and the adapter to the port with the device object, the start IRP and the
    // device's resources.
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(NTSTATUS, Init)(THIS_ PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                               PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) PURE;
    STDMETHOD_(NTSTATUS, GetDeviceProperty)(THIS_ DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                            PVOID PropertyBuffer, PULONG ResultLength) PURE;
    STDMETHOD_(NTSTATUS, NewRegistryKey)(THIS_ PREGISTRYKEY *OutRegistryKey, PUNKNOWN OuterUnknown,
                                         ULONG RegistryKeyType, ACCESS_MASK DesiredAccess,
                                         POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
                                         PULONG Disposition) PURE;
};
typedef IPort *PPORT;

// Redeclares the three IPort methods for interfaces that list them explicitly; IPortTopology and
// IPortWaveCyclic instead inherit them from IPort.
#define DEFINE_ABSTRACT_PORT()                                                                 \
    STDMETHOD_(NTSTATUS, Init)(THIS_ PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, \
                               PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) PURE;      \
    STDMETHOD_(NTSTATUS, GetDeviceProperty)(THIS_ DEVICE_REGISTRY_PROPERTY DeviceProperty,     \
                                            ULONG BufferLength, PVOID PropertyBuffer,           \
                                            PULONG ResultLength) PURE;                          \
    STDMETHOD_(NTSTATUS, NewRegistryKey)(THIS_ PREGISTRYKEY *OutRegistryKey, PUNKNOWN OuterUnknown, \
                                         ULONG RegistryKeyType, ACCESS_MASK DesiredAccess,      \
                                         POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions, \
                                         PULONG Disposition) PURE;

// Adds no methods; it differs from IPort only by its interface identifier.
DECLARE_INTERFACE_(IPortTopology, IPort)
{
};
typedef IPortTopology *PPORTTOPOLOGY;

DECLARE_INTERFACE_(IPortWaveCyclic, IPort)
{
    // A miniport calls this, typically from its interrupt handling, to have the port service the
    // given service group.
    STDMETHOD_(void, Notify)(THIS_ PSERVICEGROUP ServiceGroup) PURE;
    // Slave channels take DmaIndex to pick a DMA resource from ResourceList. Master channels
    // declare which address widths the device can use.
    STDMETHOD_(NTSTATUS, NewSlaveDmaChannel)(THIS_ PDMACHANNELSLAVE *DmaChannel, PUNKNOWN OuterUnknown,
                                             PRESOURCELIST ResourceList, ULONG DmaIndex,
                                             ULONG MaximumLength, BOOLEAN DemandMode,
                                             DMA_SPEED DmaSpeed) PURE;
    STDMETHOD_(NTSTATUS, NewMasterDmaChannel)(THIS_ PDMACHANNEL *DmaChannel, PUNKNOWN OuterUnknown,
                                              PRESOURCELIST ResourceList, ULONG MaximumLength,
                                              BOOLEAN Dma32BitAddresses, BOOLEAN Dma64BitAddresses,
                                              DMA_WIDTH DmaWidth, DMA_SPEED DmaSpeed) PURE;
};
typedef IPortWaveCyclic *PPORTWAVECYCLIC;

DECLARE_INTERFACE_(IPortEvents, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(void, AddEventToEventList)(THIS_ PKSEVENT_ENTRY EventEntry) PURE;
    // Signals the entries on the port's event list that match Set and EventId, and also PinId when
    // PinEvent is TRUE and NodeId when NodeEvent is TRUE.
    STDMETHOD_(void, GenerateEventList)(THIS_ GUID *Set, ULONG EventId, BOOL PinEvent, ULONG PinId,
                                        BOOL NodeEvent, ULONG NodeId) PURE;
};
typedef IPortEvents *PPORTEVENTS;

DECLARE_INTERFACE_(IPortClsVersion, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(DWORD, GetVersion)(THIS) PURE;
};
typedef IPortClsVersion *PPORTCLSVERSION;

DECLARE_INTERFACE_(IUnregisterSubdevice, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(NTSTATUS, UnregisterSubdevice)(THIS_ PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) PURE;
};
typedef IUnregisterSubdevice *PUNREGISTERSUBDEVICE;

DECLARE_INTERFACE_(IUnregisterPhysicalConnection, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(NTSTATUS, UnregisterPhysicalConnection)(THIS_ PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown,
                                                       ULONG FromPin, PUNKNOWN ToUnknown, ULONG ToPin) PURE;
    // The External variants identify the other end by its name string instead of an object
    // pointer.
    STDMETHOD_(NTSTATUS, UnregisterPhysicalConnectionToExternal)(THIS_ PDEVICE_OBJECT DeviceObject,
                                                                 PUNKNOWN FromUnknown, ULONG FromPin,
                                                                 PUNICODE_STRING ToString, ULONG ToPin) PURE;
    STDMETHOD_(NTSTATUS, UnregisterPhysicalConnectionFromExternal)(THIS_ PDEVICE_OBJECT DeviceObject,
                                                                   PUNICODE_STRING FromString, ULONG FromPin,
                                                                   PUNKNOWN ToUnknown, ULONG ToPin) PURE;
};
typedef IUnregisterPhysicalConnection *PUNREGISTERPHYSICALCONNECTION;

//
// Miniports.
//
DECLARE_INTERFACE_(IMiniport, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(NTSTATUS, GetDescription)(THIS_ PPCFILTER_DESCRIPTOR *Description) PURE;
    // Writes at most OutputBufferLength bytes to ResultantFormat and reports the format's size
    // through ResultantFormatLength.
    STDMETHOD_(NTSTATUS, DataRangeIntersection)(THIS_ ULONG PinId, PKSDATARANGE DataRange,
                                                PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                                                PVOID ResultantFormat, PULONG ResultantFormatLength) PURE;
};
typedef IMiniport *PMINIPORT;

#define IMP_IMiniport                                                                         \
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR *Description);                \
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,        \
                                                  PKSDATARANGE MatchingDataRange,             \
                                                  ULONG OutputBufferLength, PVOID ResultantFormat, \
                                                  PULONG ResultantFormatLength)

DECLARE_INTERFACE_(IMiniportTopology, IMiniport)
{
    // Receives the port interface, so the miniport can call back into its port.
    STDMETHOD_(NTSTATUS, Init)(THIS_ PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList,
                               PPORTTOPOLOGY Port) PURE;
};
typedef IMiniportTopology *PMINIPORTTOPOLOGY;

#define IMP_IMiniportTopology \
    IMP_IMiniport;            \
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port)

DECLARE_INTERFACE_(IMiniportWaveCyclicStream, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(NTSTATUS, SetFormat)(THIS_ PKSDATAFORMAT DataFormat) PURE;
    // Returns the notification interval actually used, which may differ from the requested
    // Interval.
    STDMETHOD_(ULONG, SetNotificationFreq)(THIS_ ULONG Interval, PULONG FramingSize) PURE;
    STDMETHOD_(NTSTATUS, SetState)(THIS_ KSSTATE State) PURE;
    // Position is a byte offset within the cyclic buffer.
    STDMETHOD_(NTSTATUS, GetPosition)(THIS_ PULONG Position) PURE;
    STDMETHOD_(NTSTATUS, NormalizePhysicalPosition)(THIS_ PLONGLONG PhysicalPosition) PURE;
    // Fills ByteCount bytes of Buffer with the silence value for the stream's format.
    STDMETHOD_(void, Silence)(THIS_ PVOID Buffer, ULONG ByteCount) PURE;
};
typedef IMiniportWaveCyclicStream *PMINIPORTWAVECYCLICSTREAM;

#define IMP_IMiniportWaveCyclicStream                                          \
    STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT DataFormat);               \
    STDMETHODIMP_(ULONG) SetNotificationFreq(ULONG Interval, PULONG FramingSize); \
    STDMETHODIMP_(NTSTATUS) SetState(KSSTATE State);                           \
    STDMETHODIMP_(NTSTATUS) GetPosition(PULONG Position);                      \
    STDMETHODIMP_(NTSTATUS) NormalizePhysicalPosition(PLONGLONG PhysicalPosition); \
    STDMETHODIMP_(void) Silence(PVOID Buffer, ULONG ByteCount)

DECLARE_INTERFACE_(IMiniportWaveCyclic, IMiniport)
{
    STDMETHOD_(NTSTATUS, Init)(THIS_ PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList,
                               PPORTWAVECYCLIC Port) PURE;
    // Returns three objects: the stream, its DMA channel, and the service group the port attaches
    // to. Capture is TRUE for recording pins.
    STDMETHOD_(NTSTATUS, NewStream)(THIS_ PMINIPORTWAVECYCLICSTREAM *Stream, PUNKNOWN OuterUnknown,
                                    POOL_TYPE PoolType, ULONG Pin, BOOLEAN Capture,
                                    PKSDATAFORMAT DataFormat, PDMACHANNEL *DmaChannel,
                                    PSERVICEGROUP *ServiceGroup) PURE;
};
typedef IMiniportWaveCyclic *PMINIPORTWAVECYCLIC;

#define IMP_IMiniportWaveCyclic                                                                 \
    IMP_IMiniport;                                                                              \
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList,           \
                                 PPORTWAVECYCLIC Port);                                         \
    STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTWAVECYCLICSTREAM *Stream, PUNKNOWN OuterUnknown,  \
                                      POOL_TYPE PoolType, ULONG Pin, BOOLEAN Capture,           \
                                      PKSDATAFORMAT DataFormat, PDMACHANNEL *DmaChannel,        \
                                      PSERVICEGROUP *ServiceGroup)

DECLARE_INTERFACE_(IMiniportAudioSignalProcessing, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(NTSTATUS, GetModes)(THIS_ ULONG Pin, GUID *SignalProcessingMode,
                                   ULONG *NumSignalProcessingModes) PURE;
};
typedef IMiniportAudioSignalProcessing *PMINIPORTAUDIOSIGNALPROCESSING;

#define IMP_IMiniportAudioSignalProcessing \
    STDMETHODIMP_(NTSTATUS) GetModes(ULONG Pin, GUID *SignalProcessingMode, ULONG *NumSignalProcessingModes)

//
// Power.
//
DECLARE_INTERFACE_(IPowerNotify, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(void, PowerChangeNotify)(THIS_ POWER_STATE PowerState) PURE;
};
typedef IPowerNotify *PPOWERNOTIFY;

#define IMP_IPowerNotify STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE PowerState)

// Registered with PcRegisterAdapterPowerManagement. QueryPowerChangeState can refuse a state
// before PowerChangeState is applied.
DECLARE_INTERFACE_(IAdapterPowerManagement, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(void, PowerChangeState)(THIS_ POWER_STATE NewState) PURE;
    STDMETHOD_(NTSTATUS, QueryPowerChangeState)(THIS_ POWER_STATE NewStateQuery) PURE;
    STDMETHOD_(NTSTATUS, QueryDeviceCapabilities)(THIS_ PDEVICE_CAPABILITIES PowerDeviceCaps) PURE;
};
typedef IAdapterPowerManagement *PADAPTERPOWERMANAGEMENT;

#define IMP_IAdapterPowerManagement                                          \
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE NewState);             \
    STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE NewStateQuery); \
    STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps)

//
// Entry points.
//
typedef NTSTATUS (*PCPFNSTARTDEVICE)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);

EXTERN_C_START

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice);
// DeviceExtensionSize covers PortCls's PORT_CLASS_DEVICE_EXTENSION_SIZE bytes plus the adapter's
// own part. On x64 that reserved area is 64 * 8 = 512 bytes, so an adapter needing 32 bytes passes
// 544. MaxObjects bounds the number of subdevices.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize);
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Completes Irp with Status on behalf of the port.
NTSTATUS PcCompleteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status);

// ClassId is CLSID_PortWaveCyclic or CLSID_PortTopology; the result is then queried for the
// matching IPort... interface.
NTSTATUS PcNewPort(PPORT *OutPort, REFCLSID ClassId);
NTSTATUS PcNewServiceGroup(PSERVICEGROUP *OutServiceGroup, PUNKNOWN OuterUnknown);
// Wraps the translated and untranslated CM resource lists in one IResourceList.
NTSTATUS PcNewResourceList(PRESOURCELIST *OutResourceList, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                           PCM_RESOURCE_LIST TranslatedResources, PCM_RESOURCE_LIST UntranslatedResources);
NTSTATUS PcNewRegistryKey(PREGISTRYKEY *OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType,
                          ACCESS_MASK DesiredAccess, PVOID DeviceObject, PVOID SubDevice,
                          POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions, PULONG Disposition);
NTSTATUS PcGetDeviceProperty(PVOID DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, PULONG ResultLength);

// Exposes the port object Unknown as a subdevice under Name. MaxObjects given to
// PcAddAdapterDevice bounds how many can be registered.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown);
// FromPin and ToPin are pin indexes of the two filters' descriptors; IUnregisterPhysicalConnection
// removes the link again.
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                      PUNKNOWN ToUnknown, ULONG ToPin);
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID DeviceObject);

NTSTATUS PcForwardContentToDeviceObject(ULONG ContentId, PVOID Reserved, PCDRMFORWARD DrmForward);

EXTERN_C_END
