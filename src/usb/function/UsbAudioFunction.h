//
// UsbAudioFunction.h
//
// CUsbAudioFunction: the audio function of a USB Audio Class 1.0 device that no chip family
// claims, and the base of the chip-family classes.
//
// It identifies the chip behind the device and sets the default feature record from it, hands
// its AudioControl and AudioStreaming interfaces to the parsers, keeps the unit objects they
// create, runs the status-interrupt thread between Start and Stop, follows power changes and
// re-installs engines whose output type changed. It is aggregated into the USB device object,
// its outer unknown, which answers every query for IUsbAudioDevice.
//
// The status thread keeps one interrupt transfer pending on the AudioControl interface's status
// pipe and re-reads the unit each status word names (UsbAudioFunctionMonitor.cpp).
//
// Everything runs at PASSIVE_LEVEL. Start and Stop are serialised by the device object; the
// status thread runs beside everything and is ended only by Stop. Every pass over the engines
// that installs, removes or renames their wave subdevices holds the engine lock; Start and Stop
// never run under it, since Stop waits for the status thread, which takes it.
//
#pragma once

#include "config/BuildConfig.h"
#include "model/AudioHal.h"
#include "usb/device/IUsbAudioDevice.h"
#include "usb/function/AudioFunctionBuilder.h"
#include "usb/function/FunctionFactories.h"
#include "util/MutexLock.h"

#include <usbdlib.h>

// The function object and its unit list.
#define USB_AUDIO_FUNCTION_TAG      POOL_TAG('U', 'A', 'C', '1')

// The copy of the AudioControl interface's information and the select request that makes it.
#define USB_AUDIO_STATUS_TAG        POOL_TAG('U', 'R', 'B', ' ')

// No status thread runs.
#define USB_AUDIO_NO_STATUS_PIPE    0xFF

// A unit with more sources is not linked to them.
#define AC_MAX_LINKED_SOURCES       9

// Entity ids a stream's path walks hold at once.
#define STREAM_PATH_QUEUE_IDS       20

// Priority of the status thread.
#define USB_AUDIO_STATUS_PRIORITY   24

// The class 1.0 status word: bStatusType and bOriginator.
#define UAC1_STATUS_WORD_BYTES      2
#define UAC1_STATUS_ORIGINATOR_MASK 0x0F    // of bStatusType; 0 = the AudioControl interface

// The request that aborts the status pipe.
#define USB_AUDIO_ABORT_URB_BYTES   40

class CUacUnit;
class CUsbAudioStream;
class CUsbAudioFunction;

//
// Where the walk over one AudioStreaming interface stands (CUsbAudioFunction::WalkStreamingInterface).
//
typedef struct _STREAMING_WALK
{
    UCHAR InterfaceNumber;
    ULONG AlternateSetting;     // of the last interface descriptor walked
    const UCHAR *General;       // the last AS_GENERAL, its length checked; NULL before the first
    CUsbAudioStream *Stream;    // created at the first AS_GENERAL, with the creation reference
    ULONG ClockNodeId;          // class 2.0: the node of the streaming terminal's clock source
} STREAMING_WALK;

//
// How a class version reads its AudioStreaming interfaces: the walk over the interfaces and
// their descriptors is shared (CUsbAudioFunction::WalkAudioStreaming), the descriptor layouts
// and the stream classes are the version's.
//
typedef struct _AUDIO_STREAMING_CLASS
{
    UCHAR Protocol;             // of every interface's first interface descriptor
    // The bytes a class-specific descriptor must hold before its fields are read; 0: any.
    ULONG (*MinimumLength)(_In_reads_(3) const UCHAR *Descriptor);
    // At the interface's first AS_GENERAL (Walk->General): the stream, registered and given its
    // path, into Walk->Stream.
    NTSTATUS (CUsbAudioFunction::*CreateStream)(_Inout_ STREAMING_WALK *Walk);
    // The formats of a FORMAT_TYPE descriptor of the current alternate setting.
    NTSTATUS (CUsbAudioFunction::*AddFormats)(_In_ STREAMING_WALK *Walk, _In_ const UCHAR *FormatType);
    // After the walk of an interface that created a stream.
    NTSTATUS (CUsbAudioFunction::*AddSoftwareNodes)(_In_ CUsbAudioStream *Stream);
} AUDIO_STREAMING_CLASS;

//
// One row of a class version's table of AudioControl unit classes: how the AudioControl walk
// builds the unit of a descriptor subtype (CUsbAudioFunction::WalkAudioControl).
//
typedef struct _AUDIO_CONTROL_UNIT_CLASS
{
    UCHAR Subtype;
    // The unit object from pool, with the provisional id Position; NULL without memory.
    CUacUnit *(*NewUnit)(_In_ const UCHAR *Descriptor, _In_ ULONG Position);
    // Its initialisation; NULL: CUacUnit::InitFromDescriptor.
    NTSTATUS (*Init)(_In_ CUacUnit *Unit, _In_ PVOID Descriptor, _In_ PUNKNOWN Owner,
                     _In_ CAudioHal *AudioFunction);
    // A change the build makes to the stored descriptor before the unit reads it; NULL: none.
    VOID (*Prepare)(_In_ USHORT VendorId, _Inout_ PUCHAR Descriptor);
} AUDIO_CONTROL_UNIT_CLASS;

// The row of Subtype, or NULL when the table has none.
const AUDIO_CONTROL_UNIT_CLASS *FindAudioControlUnitClass(
    _In_reads_(Count) const AUDIO_CONTROL_UNIT_CLASS *Classes, _In_ ULONG Count, _In_ UCHAR Subtype);

// Rewrites the type of a class 1.0 terminal descriptor from Quirk's FromType to its ToType when
// the device's vendor and the terminal's id are Quirk's and the descriptor is long enough for
// the terminal class to accept it (the row's Prepare of an output terminal).
VOID RewriteTerminalType(_In_ const BuildConfig::TerminalTypeQuirk &Quirk, _In_ USHORT VendorId,
                         _Inout_ PUCHAR Descriptor);

class CUsbAudioFunction : public IAudioFunctionBuilder,
                          public CAudioHal
{
public:
    DECLARE_STD_UNKNOWN();
    CUsbAudioFunction(_In_ PUNKNOWN UnknownOuter, _In_ USHORT VendorId, _In_ USHORT ProductId);
    virtual ~CUsbAudioFunction();

    //
    // IAudioFunctionBuilder
    //
    STDMETHODIMP_(NTSTATUS) RegisterSubdevices(_In_ ULONG EntityId);
    STDMETHODIMP_(NTSTATUS) GetNotificationCallback(_Out_ PCALLBACK_OBJECT *CallbackObject);
    STDMETHODIMP_(NTSTATUS) ParseAudioControl(_In_ PUSB_INTERFACE_DESCRIPTOR ControlInterface,
                                              _In_ ULONG Length);
    STDMETHODIMP_(NTSTATUS) ParseAudioStreaming(_In_ PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                _In_ PUSB_INTERFACE_DESCRIPTOR StreamingInterface,
                                                _In_ ULONG Length);
    STDMETHODIMP_(NTSTATUS) ApplyChipSettings();

    //
    // IAudioFunction
    //
    STDMETHODIMP_(NTSTATUS) GetEngineInfo(_In_ ULONG Index, _Out_ EngineInfo *Info);
    STDMETHODIMP_(NTSTATUS) Init(_In_opt_ PRESOURCELIST ResourceList,
                                 _In_ PDEVICE_OBJECT FunctionalDeviceObject,
                                 _In_ PDEVICE_OBJECT LowerDeviceObject,
                                 _In_ PDEVICE_OBJECT PhysicalDeviceObject);
    STDMETHODIMP_(NTSTATUS) Start();
    STDMETHODIMP_(NTSTATUS) Stop();
    STDMETHODIMP_(NTSTATUS) PrepareDevice();
    STDMETHODIMP_(NTSTATUS) GetFeatureSet(_In_ ULONG Capture, _In_ ULONG Category, _Out_ EngineInfo *Info);

    //
    // IAdapterPowerManagement
    //
    STDMETHODIMP_(void) PowerChangeState(_In_ POWER_STATE NewState);

    //
    // For the parsers and the status thread.
    //

    // The last unit of the unit list with the id, without a reference. None: STATUS_UNSUCCESSFUL.
    NTSTATUS FindEntityById(_In_ ULONG Id, _Out_ ITopoEntity **Unit);

    // Appends a unit to the unit list with one reference. The list of topology entities is
    // CAudioHal::AddEntity's.
    NTSTATUS AddEntity(_In_ ITopoEntity *Unit);

    // The unit list in the parse's order, without references; an index beyond it:
    // STATUS_INVALID_PARAMETER.
    ULONG GetUnitCount();
    NTSTATUS GetUnit(_In_ ULONG Index, _Out_ ITopoEntity **Unit);

    //
    // For the status threads.
    //

    // The class 1.0 unit with the id changed: its OnControlChange, then for a terminal every
    // engine's Install, for any other unit every node's Refresh, each success posted as a
    // control change. An unknown id or a failed OnControlChange is returned.
    NTSTATUS RefreshEntity(_In_ ULONG Id);

    // Lets every engine install or remove its wave subdevice by the jacks it now sees, under the
    // engine lock; the first failure ends the walk and is returned.
    NTSTATUS InstallEngines();

protected:
    // Creates the unit list from NonPagedPoolNx with Tag, unless there is one. No memory:
    // STATUS_INSUFFICIENT_RESOURCES.
    NTSTATUS CreateUnitList(_In_ ULONG Tag);

    // The power change of every class: D0 re-applies the chip's settings when ChipSettings is
    // TRUE, restores every entity, sets every engine's power state and installs it, then runs
    // Start; D1 to D3 set the engines' power state, then run Stop. The current state or an
    // unknown value does nothing.
    VOID ChangePowerState(_In_ POWER_STATE NewState, _In_ BOOLEAN ChipSettings);

    // Finds the first interface of the audio class with the subclass and the bytes from it to
    // the end of the configuration descriptor. None: *Interface is NULL.
    NTSTATUS FindAudioInterface(_In_ UCHAR SubClass,
                                _Out_ PUSB_CONFIGURATION_DESCRIPTOR *ConfigurationDescriptor,
                                _Out_ PUSB_INTERFACE_DESCRIPTOR *Interface,
                                _Out_ PULONG Length);
    NTSTATUS ParseControlInterface();
    NTSTATUS ParseStreamingInterfaces();

    // Selects the AudioControl interface and keeps a copy of its information; sets the status
    // pipe index when it has an interrupt IN pipe of PacketSize bytes. With BulkPipeIndex, also
    // finds a bulk IN pipe there (0xFF: none); a second pipe of a kind already found ends the
    // search.
    NTSTATUS SelectStatusInterface(_In_ PUSBAUDIODEVICE Device, _In_ USHORT PacketSize,
                                   _Inout_opt_ PUCHAR BulkPipeIndex);
    void FreeStatusInterface();

    // Creates the status thread on Routine (context: this object) at Priority and keeps its
    // referenced thread object. A failure is returned with no thread left.
    NTSTATUS CreateStatusThread(_In_ PKSTART_ROUTINE Routine, _In_ KPRIORITY Priority);
    // Sets the stop event and waits for the thread to end, then frees the interface copy and
    // clears both events. Nothing when no thread runs. Never on the status thread itself.
    VOID EndStatusThread();

    // The pipe handle of a pipe of the interface copy.
    USBD_PIPE_HANDLE StatusPipeHandle(_In_ UCHAR PipeIndex);

    // The AudioControl parse of every class version (AudioControlWalk.cpp): the walk over an
    // AudioControl interface of the protocol with a table of unit classes, one unit, the links
    // between the units' nodes and the check that the links form no cycle.
    NTSTATUS WalkAudioControl(_In_ PUSB_INTERFACE_DESCRIPTOR ControlInterface, _In_ ULONG Length,
                              _In_ UCHAR Protocol,
                              _In_reads_(ClassCount) const AUDIO_CONTROL_UNIT_CLASS *Classes,
                              _In_ ULONG ClassCount);
    NTSTATUS AddAudioControlUnit(_In_ const AUDIO_CONTROL_UNIT_CLASS *Class, _Inout_ PUCHAR Descriptor);

    // The walk of RegisterSubdevices, under the engine lock (UsbAudioFunctionRename.cpp): every
    // engine whose output type changed loses its wave subdevice, takes a name of its new category
    // by the class's rules and is installed again through ReinstallRenamedEngine. No engine:
    // STATUS_UNSUCCESSFUL.
    NTSTATUS ReinstallChangedEngines(_In_ const struct _ENGINE_RENAME_RULES *Rules, _In_ ULONG EntityId);
    // Installs a renamed engine's wave subdevice again; EntityId is RegisterSubdevices'.
    virtual NTSTATUS ReinstallRenamedEngine(_In_ PSTREAMENGINE Engine, _In_ ULONG EntityId);

    BOOLEAN FindLinkedSources(_In_ ITopoEntity *Unit, _Out_ PULONG Count,
                              _Out_writes_(AC_MAX_LINKED_SOURCES) ITopoEntity **Sources);
    VOID LinkUnits();
    NTSTATUS CheckUnitLinks();
    // The class 1.0 parse's listed device.
    NTSTATUS CheckRequiredUac1Terminals();
    static ULONG LinkedSourceCount(_In_ PVOID Context, _In_ ULONG Index);
    static LONG LinkedSource(_In_ PVOID Context, _In_ ULONG Index, _In_ ULONG Source);

    // The AudioStreaming parse of every class version (StreamingWalk.cpp): one stream per
    // interface, its formats and its path, then the output-type binding.
    NTSTATUS WalkAudioStreaming(_In_ const AUDIO_STREAMING_CLASS *Class,
                                _In_ PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                _In_ PUSB_INTERFACE_DESCRIPTOR StreamingInterface, _In_ ULONG Length);
    NTSTATUS WalkStreamingInterface(_In_ const AUDIO_STREAMING_CLASS *Class,
                                    _In_ PUSB_INTERFACE_DESCRIPTOR Interface, _In_ ULONG Length,
                                    _Out_ PULONG Walked);
    // The terminal unit a streaming interface links to: an input terminal streams to the device
    // (render), an output terminal from it (capture); anything else is STATUS_INVALID_PARAMETER.
    NTSTATUS FindStreamingTerminal(_In_ UCHAR TerminalLink, _Out_ CUacUnit **Terminal,
                                   _Out_ PULONG Capture, _Out_ PULONG TerminalNodeId);
    // A new stream (NULL: STATUS_INSUFFICIENT_RESOURCES) initialised, registered as an engine and
    // given its path. The creation reference goes to *Registered on success and is released on
    // failure; a stream already registered stays in the engine list.
    NTSTATUS RegisterStream(_In_opt_ CUsbAudioStream *Stream, _In_ ULONG Capture, _In_ ULONG TerminalNodeId,
                            _Out_ CUsbAudioStream **Registered);
    // The same for a stream initialised by its creator, with the creation reference.
    NTSTATUS AddStreamEngine(_In_ CUsbAudioStream *Stream, _In_ ULONG TerminalNodeId,
                             _Out_ CUsbAudioStream **Registered);

    // The class 1.0 descriptors (Uac1StreamingParser.cpp).
    NTSTATUS CreateUac1Stream(_Inout_ STREAMING_WALK *Walk);
    NTSTATUS AddUac1FormatType(_In_ STREAMING_WALK *Walk, _In_ const UCHAR *FormatType);
    NTSTATUS AddUac1Formats(_In_ CUsbAudioStream *Stream, _In_ const UCHAR *FormatType,
                            _In_ USHORT FormatTag, _In_ ULONG AlternateSetting,
                            _In_ const WAVEFORMATEXTENSIBLE *Template);

    // The stream paths, shared by every streaming parser (StreamPath.cpp).
    NTSTATUS FindStreamPath(_In_ CUsbAudioStream *Stream, _In_ ULONG TerminalNodeId);
    NTSTATUS AddPathEntities(_In_ CUsbAudioStream *Stream, _In_ ULONG StartId);
    NTSTATUS SearchUpstream(_In_ ULONG StartId, _In_ ULONG TargetId, _Out_ PBOOLEAN Reached);
    NTSTATUS AddOutputTypeEntities(_In_ CUsbAudioStream *Stream);
    NTSTATUS AddSoftwareNodes(_In_ CUsbAudioStream *Stream);
    // The class 2.0 form: a capture path's mixers are enabled before the selector test.
    NTSTATUS AddSoftwareNodes2(_In_ CUsbAudioStream *Stream);
    VOID EnableCaptureMixers(_In_ CUsbAudioStream *Stream);
    // A one-input software selector in front of a capture path's output terminal, on systems
    // before 6.0, unless the path has a selector or more than its two terminals.
    NTSTATUS AddSoftwareSelector(_In_ CUsbAudioStream *Stream);
    // Whether the stream's path holds an input and an output terminal entity (its first of each).
    BOOLEAN FindPathTerminals(_In_ CUsbAudioStream *Stream, _Out_ ITopoEntity **Input, _Out_ ITopoEntity **Output);
    NTSTATUS InsertSoftwareMute(_In_ CUsbAudioStream *Stream);
    NTSTATUS CreateSoftwareMute(_In_ ULONG EntityId, _In_ ULONG SourceId, _In_ ULONG SourceCount,
                                _In_ CUsbAudioStream *Stream);
    NTSTATUS CreateSoftwareSelector(_In_ ULONG EntityId, _In_ ULONG SourceCount,
                                    _In_reads_(SourceCount) const ULONG *SourceIds,
                                    _In_ CUsbAudioStream *Stream);
    NTSTATUS SetOutputTerminalSource(_In_ ULONG OutputNodeId, _In_ ULONG SourceId);
    VOID BindOutputTypes();

    // The class 1.0 status thread and its body.
    static KSTART_ROUTINE StatusThread;
    VOID MonitorStatusWords();

protected:
    UCHAR                           m_ControlInterfaceNumber;
    PUSBD_INTERFACE_INFORMATION     m_StatusInterface;      // copy made by Start; "URB "
    UCHAR                           m_StatusPipeIndex;      // USB_AUDIO_NO_STATUS_PIPE: no thread
    PKTHREAD                        m_StatusThread;         // referenced while it runs
    KEVENT                          m_StopEvent;            // set by Stop to end the thread
    KEVENT                          m_ExitEvent;            // set by the thread when it ends
    USHORT                          m_VendorId;
    USHORT                          m_ProductId;
    CSimpleList                    *m_UnitList;             // one reference per unit; "UAC1"
    CMutexLock                      m_EngineLock;           // engine installs, removals, renames
    UCHAR                           m_Family;               // family D only
    BOOLEAN                         m_EntitiesFollowStart;  // Start and Stop also run the entities
    ULONG                           m_StreamTag;            // streams and software nodes
};

typedef CUsbAudioFunction *PUSBAUDIOFUNCTION;
