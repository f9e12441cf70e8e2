//
// StreamEngine.h
//
// IStreamEngine: one streaming endpoint (one AudioStreaming interface) of the audio function.
//
// An engine keeps the terminal entities at the ends of its path, the formats it offers, its name,
// the wave subdevice through which the audio stack sees it, the lists of clients that share the
// endpoint, and the processing chain that every block of audio passes.
//
#pragma once

#include <portcls.h>
#include <stdunk.h>
#include <mmreg.h>

#include "model/StreamEngineClients.h"
#include "model/StreamProcessor.h"
#include "util/MutexLock.h"
#include "util/PoolTag.h"
#include "util/SimpleList.h"

struct ITopoEntity;
struct ISubdeviceInfo;

//
// Creates the wave miniport of one engine: the PortCls miniport-creation shape with the engine's
// index as fifth argument.
//
typedef NTSTATUS (*PFNCREATEWAVEMINIPORT)(
    _Out_ PUNKNOWN *Unknown,
    _In_ REFCLSID ClassId,
    _In_opt_ PUNKNOWN UnknownOuter,
    _In_ POOL_TYPE PoolType,
    _In_ ULONG EngineIndex);

// Longest engine name, in characters, without the terminator.
#define STREAM_ENGINE_MAX_NAME_CHARS 100

// {3D64C291-9F42-43E5-A468-2C5DC9BB2353}
DEFINE_GUID(IID_IStreamEngine,
    0x3d64c291, 0x9f42, 0x43e5, 0xa4, 0x68, 0x2c, 0x5d, 0xc9, 0xbb, 0x23, 0x53);

DECLARE_INTERFACE_(IStreamEngine, IUnknown)
{
    // 1 for a capture engine, 0 for a render engine.
    STDMETHOD_(ULONG, IsCapture)(THIS) PURE;

    // The TerminalCategory of the engine, from its terminals; 0 ("Stream") without terminals.
    STDMETHOD_(ULONG, GetKind)(THIS) PURE;

    // At most STREAM_ENGINE_MAX_NAME_CHARS characters.
    STDMETHOD_(NTSTATUS, SetName)(THIS_ _In_ PCWSTR Name) PURE;

    // Copies the name into Buffer, which holds BufferChars characters; the copy is cut to
    // BufferChars - 1 characters and always terminated.
    STDMETHOD_(NTSTATUS, GetName)(THIS_ _Out_writes_(BufferChars) PWSTR Buffer, _In_ ULONG BufferChars) PURE;

    // The formats offered: every format, or only the two-channel ones for headphone-like kinds.
    STDMETHOD_(ULONG, GetFormatCount)(THIS) PURE;
    STDMETHOD_(NTSTATUS, GetFormat)(THIS_ _In_ ULONG Index, _Out_ PWAVEFORMATEXTENSIBLE Format) PURE;

    // The terminals; GetTerminal adds no reference.
    STDMETHOD_(ULONG, GetTerminalCount)(THIS) PURE;
    STDMETHOD_(NTSTATUS, GetTerminal)(THIS_ _In_ ULONG Index, _Out_ ITopoEntity **Entity) PURE;

    // What installing the wave subdevice needs: the miniport's create routine and class id, and
    // the topology filter it connects to.
    STDMETHOD_(NTSTATUS, SetMiniportCreate)(THIS_ _In_ PFNCREATEWAVEMINIPORT Create, _In_ REFCLSID ClassId) PURE;
    STDMETHOD_(NTSTATUS, SetTopology)(THIS_ _In_ PUNKNOWN TopologyPort, _In_ PUNKNOWN TopologyMiniport) PURE;

    // Installs the wave subdevice while a terminal reports a connected jack, removes it otherwise.
    STDMETHOD_(NTSTATUS, Install)(THIS_
        _In_ PDEVICE_OBJECT DeviceObject,
        _In_opt_ PIRP Irp,
        _In_ PUNKNOWN AdapterUnknown) PURE;

    // Unregisters the physical connection and the wave subdevice.
    STDMETHOD_(NTSTATUS, RemoveMiniport)(THIS_
        _In_ PDEVICE_OBJECT DeviceObject,
        _In_opt_ PIRP Irp,
        _In_opt_ PUNKNOWN AdapterUnknown) PURE;

    // Matches a WAVEFORMATEX or WAVEFORMATEXTENSIBLE against the format list; a plain format is
    // rewritten from the matching entry. The caller has checked that the buffer holds
    // sizeof(WAVEFORMATEX) + cbSize bytes.
    STDMETHOD_(NTSTATUS, MatchFormat)(THIS_ _Inout_ PWAVEFORMATEX Format) PURE;

    // Registration on the engine's callback object "\Callback\StreamEngineAddr%p".
    STDMETHOD_(NTSTATUS, RegisterCallback)(THIS_
        _In_ PCALLBACK_FUNCTION Callback,
        _In_opt_ PVOID Context,
        _Out_ PVOID *Registration) PURE;
    STDMETHOD_(NTSTATUS, UnregisterCallback)(THIS_ _In_ PVOID Registration) PURE;

    STDMETHOD_(NTSTATUS, SetPowerState)(THIS_ _In_ POWER_STATE State) PURE;

    // The processing chain over a block of the current format (caller at DISPATCH_LEVEL).
    STDMETHOD_(NTSTATUS, ProcessBuffer)(THIS_ _Inout_updates_bytes_(Bytes) PVOID Buffer, _In_ ULONG Bytes) PURE;

    // One processor list over a whole buffer, or over one chunk.
    STDMETHOD_(NTSTATUS, ProcessListA)(THIS_ _Inout_updates_bytes_(Bytes) PVOID Buffer, _In_ ULONG Bytes) PURE;
    STDMETHOD_(NTSTATUS, RunListA)(THIS_ _Inout_ PVOID Data, _In_ ULONG Frames, _In_ USHORT FormatTag) PURE;
    STDMETHOD_(NTSTATUS, ProcessListB)(THIS_ _Inout_updates_bytes_(Bytes) PVOID Buffer, _In_ ULONG Bytes) PURE;
    STDMETHOD_(NTSTATUS, RunListB)(THIS_ _In_ ULONG Frames) PURE;
    STDMETHOD_(NTSTATUS, ProcessListC)(THIS_ _Inout_updates_bytes_(Bytes) PVOID Buffer, _In_ ULONG Bytes) PURE;
    STDMETHOD_(NTSTATUS, RunListC)(THIS_ _In_ ULONG Frames) PURE;

    // Second-stage construction: lists, name buffer, callback object, list lock.
    STDMETHOD_(NTSTATUS, Init)(THIS_ _In_ ULONG Capture) PURE;
};

typedef IStreamEngine *PSTREAMENGINE;

//
// CStreamEngine: the base of every USB stream object, which embeds it behind its own interfaces.
//
// Everything but the client lists, the processor lists B and C and the processing chain runs at
// PASSIVE_LEVEL. The client lists and processor lists B and C are guarded by the list lock, which
// ProcessBuffer holds for the whole chain; processor list A is filled while the engine is built
// and only read afterwards.
//

#define STREAM_ENGINE_POOL_TAG POOL_TAG('S', 't', 'r', 'e')

class CStreamEngine : public IStreamEngine, public CUnknown
{
public:
    DECLARE_STD_UNKNOWN();

    CStreamEngine(PUNKNOWN UnknownOuter, ULONG InterfaceNumber);
    virtual ~CStreamEngine();

    // IStreamEngine
    STDMETHODIMP_(ULONG) IsCapture();
    STDMETHODIMP_(ULONG) GetKind();
    STDMETHODIMP_(NTSTATUS) SetName(PCWSTR Name);
    STDMETHODIMP_(NTSTATUS) GetName(PWSTR Buffer, ULONG BufferChars);
    STDMETHODIMP_(ULONG) GetFormatCount();
    STDMETHODIMP_(NTSTATUS) GetFormat(ULONG Index, PWAVEFORMATEXTENSIBLE Format);
    STDMETHODIMP_(ULONG) GetTerminalCount();
    STDMETHODIMP_(NTSTATUS) GetTerminal(ULONG Index, ITopoEntity **Entity);
    STDMETHODIMP_(NTSTATUS) SetMiniportCreate(PFNCREATEWAVEMINIPORT Create, REFCLSID ClassId);
    STDMETHODIMP_(NTSTATUS) SetTopology(PUNKNOWN TopologyPort, PUNKNOWN TopologyMiniport);
    STDMETHODIMP_(NTSTATUS) Install(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN AdapterUnknown);
    STDMETHODIMP_(NTSTATUS) RemoveMiniport(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN AdapterUnknown);
    STDMETHODIMP_(NTSTATUS) MatchFormat(PWAVEFORMATEX Format);
    STDMETHODIMP_(NTSTATUS) RegisterCallback(PCALLBACK_FUNCTION Callback, PVOID Context, PVOID *Registration);
    STDMETHODIMP_(NTSTATUS) UnregisterCallback(PVOID Registration);
    STDMETHODIMP_(NTSTATUS) SetPowerState(POWER_STATE State);
    STDMETHODIMP_(NTSTATUS) ProcessBuffer(PVOID Buffer, ULONG Bytes);
    STDMETHODIMP_(NTSTATUS) ProcessListA(PVOID Buffer, ULONG Bytes);
    STDMETHODIMP_(NTSTATUS) RunListA(PVOID Data, ULONG Frames, USHORT FormatTag);
    STDMETHODIMP_(NTSTATUS) ProcessListB(PVOID Buffer, ULONG Bytes);
    STDMETHODIMP_(NTSTATUS) RunListB(ULONG Frames);
    STDMETHODIMP_(NTSTATUS) ProcessListC(PVOID Buffer, ULONG Bytes);
    STDMETHODIMP_(NTSTATUS) RunListC(ULONG Frames);
    STDMETHODIMP_(NTSTATUS) Init(ULONG Capture);

    // Set by the stream while it runs: the format of the blocks that pass the chain.
    VOID SetCurrentFormat(const WAVEFORMATEXTENSIBLE *Format);

    // Building the engine (PASSIVE_LEVEL, before it is installed).
    NTSTATUS AddTerminal(ITopoEntity *Entity);
    NTSTATUS AddFormat(const WAVEFORMATEXTENSIBLE *Format);
    NTSTATUS AllocateBuffers();
    NTSTATUS AddProcessor(PSTREAMPROCESSOR Processor);

    // Processor lists B and C, under the list lock.
    NTSTATUS AddProcessorB(PSTREAMPROCESSOR Processor);
    NTSTATUS AddProcessorC(PSTREAMPROCESSOR Processor);
    NTSTATUS RemoveProcessorB(PSTREAMPROCESSOR Processor);
    NTSTATUS RemoveProcessorC(PSTREAMPROCESSOR Processor);

    // Client lists, under the list lock. The attached and started lists are ordered by priority,
    // highest first; a client of a priority already listed goes ahead of those clients.
    NTSTATUS AddRegisteredClient(PCyclicClientRecord Client);
    PCyclicClientRecord FindRegisteredClient(PVOID Handle);
    PCyclicClientRecord RemoveRegisteredClient(PVOID Handle);
    NTSTATUS InsertAttachedClient(PCyclicClientRecord Client);
    PCyclicClientRecord FindAttachedClient(PVOID Handle);
    PCyclicClientRecord PeekAttachedClient();
    PCyclicClientRecord RemoveAttachedClient(PVOID Handle);
    NTSTATUS InsertStartedClient(PCyclicClientRecord Client);
    PCyclicClientRecord FindStartedClient(PVOID Handle);
    PCyclicClientRecord PeekStartedClient();
    PCyclicClientRecord RemoveStartedClient(PVOID Handle);

protected:
    // The conversions between a block of the current PCM format and the engine's float planes,
    // at most MAX_SOFTWARE_DSP_PROCESS_FRAMES frames at a time, under the list lock.
    BOOLEAN CanConvertCurrentFormat();
    VOID PcmToFloatPlanes(PUCHAR Buffer, ULONG Frames);
    VOID FloatPlanesToPcm(PUCHAR Buffer, ULONG Frames);

    // Every entry of both format lists for which Matches is TRUE leaves them and is freed. The
    // caller holds the format lock.
    VOID RemoveFormats(BOOLEAN (*Matches)(const WAVEFORMATEXTENSIBLE *Format));

    ULONG m_InterfaceNumber;
    ULONG m_Capture;
    PWSTR m_Name;
    PUNKNOWN m_WavePort;
    GUID m_MiniportClassId;
    PFNCREATEWAVEMINIPORT m_MiniportCreate;
    PUNKNOWN m_TopologyPort;
    ISubdeviceInfo *m_TopologySubdeviceInfo;
    ULONG m_TopologyPin;
    CSimpleList *m_ProcessorListA;
    CSimpleList *m_Terminals;
    CSimpleList *m_Formats;
    CSimpleList *m_RegisteredClients;
    CSimpleList *m_AttachedClients;
    CSimpleList *m_StartedClients;
    CSimpleList *m_ProcessorListB;
    CSimpleList *m_ProcessorListC;
    CSimpleList *m_TwoChannelFormats;
    PUCHAR m_ScratchBuffer;
    PFLOAT *m_Planes;
    // The scratch buffer as one plane of 16-bit samples per channel, and whether every buffer is
    // there (once AllocateBuffers has them all, they stay until the engine goes).
    PSHORT m_Planes16[MAX_SOFTWARE_DSP_PROCESS_CHANNELS];
    BOOLEAN m_BuffersReady;
    // The sample size of the current format when the conversions take it, 0 when they do not.
    USHORT m_ConvertBits;
    LONG volatile m_StreamState;
    CMutexLock m_EngineLock;
    // The format lists (and a USB stream's format nodes): held only around a walk or an edit of
    // them, and nothing else is taken while it is held.
    CMutexLock m_FormatLock;
    KSPIN_LOCK m_ListLock;
    PCALLBACK_OBJECT m_CallbackObject;
    WAVEFORMATEXTENSIBLE m_CurrentWaveFormat;

    // The list GetFormatCount and GetFormat answer from: a render engine of a two-channel kind
    // (headphones, S/PDIF, headset, front headphones) offers only its two-channel formats.
    virtual CSimpleList *CurrentFormatList();

private:
    BOOLEAN IsTerminalPresent(ITopoEntity *Entity);
    BOOLEAN HasPresentTerminal();
    NTSTATUS FindEngineIndex(PUNKNOWN AdapterUnknown, PULONG EngineIndex);
    NTSTATUS CreateSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN AdapterUnknown);
    VOID UnregisterSubdevice(PDEVICE_OBJECT DeviceObject);

    NTSTATUS AddLockedProcessor(CSimpleList *List, PSTREAMPROCESSOR Processor);
    NTSTATUS RemoveLockedProcessor(CSimpleList *List, PSTREAMPROCESSOR Processor);
    PCyclicClientRecord FindClient(CSimpleList *List, PVOID Handle, BOOLEAN Remove);
    NTSTATUS InsertClientByPriority(CSimpleList *List, PCyclicClientRecord Client);
    PCyclicClientRecord PeekClient(CSimpleList *List);
    VOID WaitUntilEmpty(CSimpleList *List);

    NTSTATUS FramesInBlock(PVOID Buffer, ULONG Bytes, PULONG Frames);
    USHORT CurrentFormatTag();
    NTSTATUS RunChunks(PUCHAR Buffer, ULONG Frames, BOOLEAN RunA, BOOLEAN RunB, BOOLEAN RunC);
    NTSTATUS RunWholeBlock(CSimpleList *List, BOOLEAN UseStop, PVOID Buffer, ULONG Bytes);
    NTSTATUS RunSaved(CSimpleList *List, PVOID Data, ULONG Frames, BOOLEAN UseStop);
};

typedef CStreamEngine *PCSTREAMENGINE;
