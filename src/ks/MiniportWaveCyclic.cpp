//
// MiniportWaveCyclic.cpp
//
// The WaveCyclic miniport: creation, interfaces, Init and destruction, streams, signal-processing
// modes, the subdevice name and the engine's streaming terminal. The descriptor and the property
// handlers are in WaveDescriptor.cpp, the format checks and the intersection in WaveFormats.cpp.
//
#include "ks/MiniportCreate.h"
#include "ks/MiniportWaveCyclic.h"
#include "ks/MiniportWaveCyclicStream.h"

#include "driver/AdapterExtension.h"
#include "model/EntityKind.h"
#include "model/ITerminal.h"
#include "model/ITopoEntity.h"
#include "model/TerminalCategory.h"

// Creates and runs the WaveCyclic miniport of one stream engine, whose subdevice name is the
// engine's name followed by WaveNameSuffix. CreateMiniportWaveCyclic allocates the object and
// returns one referenced non-delegating IUnknown. Init then takes references on the port, the
// audio function and the engine, and builds the data ranges, the filter descriptor and the name;
// on failure it gives all of them back. NewStream admits one stream at a time, in the RAW mode
// only. Each stream reports itself through StreamOpened and StreamClosed, which keep m_StreamCount
// and the no-streams event. The destructor waits on that event before it releases the engine and
// frees the descriptors.
static const WCHAR WaveNameSuffix[] = TEXT("Wave");

// The object comes from PoolType. On success the caller owns the one reference taken here through
// the non-delegating IUnknown. On failure *Unknown stays NULL.
NTSTATUS CreateMiniportWaveCyclic(_Out_ PUNKNOWN *Unknown,
                                  _In_ REFCLSID ClassId,
                                  _In_opt_ PUNKNOWN UnknownOuter,
                                  _In_ POOL_TYPE PoolType,
                                  _In_ ULONG EngineIndex)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ClassId);

    *Unknown = NULL;

    CMiniportWaveCyclic *miniport =
        new (PoolType, WAVE_POOL_TAG) CMiniportWaveCyclic(UnknownOuter, EngineIndex);
    if (miniport == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    *Unknown = PUNKNOWN(PNONDELEGATINGUNKNOWN(miniport));
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}

//
// No stream exists yet, so the no-streams event starts signalled.
//
CMiniportWaveCyclic::CMiniportWaveCyclic(PUNKNOWN UnknownOuter, ULONG EngineIndex)
    : CUnknown(UnknownOuter),
      m_FilterDescriptor(NULL),
      m_PinDescriptors(NULL),
      m_NodeDescriptors(NULL),
      m_Connections(NULL),
      m_Port(NULL),
      m_Name(NULL),
      m_AudioFunction(NULL),
      m_Engine(NULL),
      m_EngineIndex(EngineIndex),
      m_StreamOpen(0),
      m_DevicePowerState(PowerDeviceD0),
      m_StreamCount(0),
      m_DataRanges(NULL),
      m_DataRangePointers(NULL),
      m_DataRangePointerCount(0)
{
    PAGED_CODE();

    KeInitializeEvent(&m_NoStreamsEvent, NotificationEvent, TRUE);
}

//
// A stream still open keeps this thread here until the stream is destroyed; the device-extension
// mutex is held meanwhile, so no other miniport of the device gives back its resources at the
// same time.
//
CMiniportWaveCyclic::~CMiniportWaveCyclic()
{
    PAGED_CODE();

    // Init failed or never ran. In that case it has already given back everything and cleared
    // m_AudioFunction, so there is nothing to release, and no device object is at hand to reach
    // the mutex.
    if (m_AudioFunction == NULL) {
        return;
    }

    PADAPTER_EXTENSION extension = GetAdapterExtension(m_AudioFunction->GetDeviceObject());
    KeWaitForSingleObject(&extension->Mutex, Executive, KernelMode, FALSE, NULL);
    // This returns at once when no stream exists, because the event is signalled exactly while
    // m_StreamCount is 0. Otherwise it waits for the StreamClosed that the last stream's
    // destructor calls.
    KeWaitForSingleObject(&m_NoStreamsEvent, Executive, KernelMode, FALSE, NULL);

    if (m_Port) {
        m_Port->Release();
        m_Port = NULL;
    }
    FreeDescriptors();
    if (m_Engine) {
        m_Engine->Release();
        m_Engine = NULL;
    }
    m_AudioFunction->Release();
    m_AudioFunction = NULL;
    if (m_Name) {
        ExFreePoolWithTag(m_Name, WAVE_POOL_TAG);
        m_Name = NULL;
    }

    KeReleaseMutex(&extension->Mutex, FALSE);
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclic::NonDelegatingQueryInterface(REFIID Interface, PVOID *Object)
{
    PAGED_CODE();

    // IUnknown, IMiniport and IMiniportWaveCyclic all get the same IMiniportWaveCyclic pointer.
    // Each interface answered here gets one reference through the cast pointer before the return.
    if (IsEqualGUID(Interface, IID_IUnknown) || IsEqualGUID(Interface, IID_IMiniport) ||
        IsEqualGUID(Interface, IID_IMiniportWaveCyclic)) {
        *Object = PVOID(PMINIPORTWAVECYCLIC(this));
    } else if (IsEqualGUID(Interface, IID_IMiniportAudioSignalProcessing)) {
        *Object = PVOID(PMINIPORTAUDIOSIGNALPROCESSING(this));
    } else if (IsEqualGUID(Interface, IID_ISubdeviceInfo)) {
        *Object = PVOID(PSUBDEVICEINFO(this));
    } else if (IsEqualGUID(Interface, IID_IPowerNotify)) {
        *Object = PVOID(PPOWERNOTIFY(this));
    } else {
        *Object = NULL;
        // An interface not listed leaves *Object NULL and takes no reference.
        return STATUS_INVALID_PARAMETER;
    }

    PUNKNOWN(*Object)->AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclic::GetDescription(_Out_ PPCFILTER_DESCRIPTOR *Description)
{
    PAGED_CODE();

    *Description = m_FilterDescriptor;
    // Before Init succeeds, or after it has failed, the port gets a NULL descriptor and a
    // configuration error.
    return m_FilterDescriptor ? STATUS_SUCCESS : STATUS_DEVICE_CONFIGURATION_ERROR;
}

//
// Builds the ranges, the descriptor and the name from the engine. A failure gives back all that
// Init took and clears each pointer, so the destructor neither releases nor frees anything twice.
//
STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclic::Init(_In_ PUNKNOWN UnknownAdapter,
                                                  _In_opt_ PRESOURCELIST ResourceList,
                                                  _In_ PPORTWAVECYCLIC Port)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ResourceList);

    // This is checked before any reference is taken, so the early return leaves nothing to undo.
    if (Port == NULL || UnknownAdapter == NULL) {
        return STATUS_INVALID_PARAMETER;
    }

    // The port reference is taken first. The failure path at the end releases it in every case, so
    // m_Port is never NULL there.
    m_Port = Port;
    m_Port->AddRef();
    m_DevicePowerState = PowerDeviceD0;

    PWSTR engineName = NULL;
    NTSTATUS ntStatus = UnknownAdapter->QueryInterface(IID_IAudioFunction, (PVOID *)&m_AudioFunction);
    if (NT_SUCCESS(ntStatus)) {
        // A success that yields no engine counts as a failure. On any failure m_Engine is cleared,
        // so the clean-up below does not release a reference this object never took; the one it
        // holds comes from the AddRef.
        ntStatus = m_AudioFunction->GetEngine(m_EngineIndex, &m_Engine);
        if (NT_SUCCESS(ntStatus) && m_Engine == NULL) {
            ntStatus = STATUS_INVALID_PARAMETER;
        }
        if (NT_SUCCESS(ntStatus)) {
            m_Engine->AddRef();
        } else {
            m_Engine = NULL;
        }
    }
    if (NT_SUCCESS(ntStatus)) {
        // Each step runs only when all the steps before it succeeded. The first failing status is
        // the one Init returns.
        ntStatus = BuildDataRanges();
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = BuildFilterDescriptor();
    }
    if (NT_SUCCESS(ntStatus)) {
        // Both buffers are allocated before either is checked. If either is missing, the failure
        // path frees m_Name, and engineName is freed below in every case.
        m_Name = PWSTR(ExAllocatePoolWithTag(PagedPool, WAVE_NAME_BYTES, WAVE_POOL_TAG));
        engineName = PWSTR(ExAllocatePoolWithTag(PagedPool, WAVE_NAME_BYTES, WAVE_POOL_TAG));
        if (m_Name == NULL || engineName == NULL) {
            ntStatus = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (NT_SUCCESS(ntStatus)) {
        RtlZeroMemory(m_Name, WAVE_NAME_BYTES);
        RtlZeroMemory(engineName, WAVE_NAME_BYTES);
        // The capacity is given in characters: 102 bytes are 51 wide characters. A failing GetName
        // fails Init as a whole.
        ntStatus = m_Engine->GetName(engineName, WAVE_NAME_BYTES / sizeof(WCHAR));
        if (NT_SUCCESS(ntStatus)) {
            // The engine's name and "Wave", cut to WAVE_NAME_MAX_CHARS; the buffer ends in zeros.
            ULONG length = 0;
            // Example: an engine named "Speakers" (8 characters) gives "SpeakersWave", 12
            // characters. A 48-character engine name keeps all 48 characters and only "Wa" of the
            // suffix, because length stops at 50. The zeroed 51st character stays the terminator.
            for (ULONG i = 0; i < WAVE_NAME_BYTES / sizeof(WCHAR) && engineName[i] != 0 &&
                              length < WAVE_NAME_MAX_CHARS; i++) {
                m_Name[length++] = engineName[i];
            }
            for (ULONG i = 0; WaveNameSuffix[i] != 0 && length < WAVE_NAME_MAX_CHARS; i++) {
                m_Name[length++] = WaveNameSuffix[i];
            }
        }
    }
    // engineName is only scratch space, so it is freed on success and on failure alike.
    if (engineName) {
        ExFreePoolWithTag(engineName, WAVE_POOL_TAG);
    }

    if (!NT_SUCCESS(ntStatus)) {
        FreeDescriptors();
        if (m_Name) {
            ExFreePoolWithTag(m_Name, WAVE_POOL_TAG);
            m_Name = NULL;
        }
        if (m_Engine) {
            m_Engine->Release();
            m_Engine = NULL;
        }
        if (m_AudioFunction) {
            m_AudioFunction->Release();
            m_AudioFunction = NULL;
        }
        m_Port->Release();
        m_Port = NULL;
    }
    return ntStatus;
}

//
// One stream per filter. The format is checked here, before a stream object exists.
//
STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclic::NewStream(_Out_ PMINIPORTWAVECYCLICSTREAM *Stream,
                                                       _In_opt_ PUNKNOWN OuterUnknown,
                                                       _In_ POOL_TYPE PoolType,
                                                       _In_ ULONG Pin,
                                                       _In_ BOOLEAN Capture,
                                                       _In_ PKSDATAFORMAT DataFormat,
                                                       _Out_ PDMACHANNEL *DmaChannel,
                                                       _Out_ PSERVICEGROUP *ServiceGroup)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(PoolType);

    *Stream = NULL;
    *DmaChannel = NULL;
    *ServiceGroup = NULL;

    // The stream's Init sets m_StreamOpen through StreamOpened, and StreamClosed clears it. A
    // second NewStream is therefore refused while the first stream's Init has succeeded and its
    // destructor has not run.
    if (m_StreamOpen) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    PWAVEFORMATEX waveFormat;
    NTSTATUS ntStatus = ValidateFormat(DataFormat, &waveFormat);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    // A format without attributes is taken as RAW. A format with attributes must name RAW, or name
    // no mode, which ReadSignalProcessingMode reports as RAW. This matches the single mode that
    // GetModes lists.
    if (DataFormat->Flags & KSDATAFORMAT_ATTRIBUTES) {
        GUID mode;
        ntStatus = ReadSignalProcessingMode(DataFormat, &mode);
        if (!NT_SUCCESS(ntStatus)) {
            return ntStatus;
        }
        if (!IsEqualGUID(mode, AUDIO_SIGNALPROCESSINGMODE_RAW)) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
    }

    // The stream comes from non-paged pool whatever PoolType says, because its methods take its
    // spin lock and touch its members at DISPATCH_LEVEL.
    CMiniportWaveCyclicStream *stream =
        new (NonPagedPoolNx, WAVE_POOL_TAG) CMiniportWaveCyclicStream(OuterUnknown);
    if (stream == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The local reference keeps the stream alive across Init. On success the caller gets two more
    // references, one as the stream and one as the DMA channel. The Release below drops the local
    // reference, so after a failed Init that Release destroys the stream.
    stream->AddRef();
    ntStatus = stream->Init(this, Pin, Capture, DataFormat, m_Engine, ServiceGroup);
    if (NT_SUCCESS(ntStatus)) {
        *Stream = PMINIPORTWAVECYCLICSTREAM(stream);
        (*Stream)->AddRef();
        *DmaChannel = PDMACHANNEL(stream);
        (*DmaChannel)->AddRef();
    }
    stream->Release();
    return ntStatus;
}

// Only the step from 0 to 1 clears the event, and only the step from 1 to 0 in StreamClosed sets
// it. The event is therefore signalled exactly while no stream exists.
VOID CMiniportWaveCyclic::StreamOpened()
{
    if (InterlockedIncrement(&m_StreamCount) == 1) {
        KeClearEvent(&m_NoStreamsEvent);
    }
    m_StreamOpen = 1;
}

VOID CMiniportWaveCyclic::StreamClosed()
{
    m_StreamOpen = 0;
    if (InterlockedDecrement(&m_StreamCount) == 0) {
        KeSetEvent(&m_NoStreamsEvent, IO_NO_INCREMENT, FALSE);
    }
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclic::GetModes(_In_ ULONG Pin,
                                                      _Out_writes_opt_(*NumSignalProcessingModes) GUID *SignalProcessingMode,
                                                      _Inout_ ULONG *NumSignalProcessingModes)
{
    PAGED_CODE();

    // The caller can ask in two calls. Without an array, only the count (1) is reported. With an
    // array of room 0, the count comes back with STATUS_BUFFER_TOO_SMALL. Otherwise the one RAW
    // mode is written. Only pin 0, the streaming pin, has modes.
    if (NumSignalProcessingModes == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Pin != 0) {
        return STATUS_NOT_SUPPORTED;
    }
    if (SignalProcessingMode == NULL) {
        *NumSignalProcessingModes = 1;
        return STATUS_SUCCESS;
    }
    if (*NumSignalProcessingModes == 0) {
        *NumSignalProcessingModes = 1;
        return STATUS_BUFFER_TOO_SMALL;
    }
    SignalProcessingMode[0] = AUDIO_SIGNALPROCESSINGMODE_RAW;
    *NumSignalProcessingModes = 1;
    return STATUS_SUCCESS;
}

//
// The id of the engine's last streaming terminal on its own side: an input terminal for a render
// engine, an output terminal for a capture engine. Nothing is written when there is none.
//
STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclic::ResolveTerminal(_Inout_ PULONG Terminal)
{
    PAGED_CODE();

    // A missing pointer or a missing engine is no error. The terminal keeps whatever value the
    // caller put in.
    if (Terminal == NULL || m_Engine == NULL) {
        return STATUS_SUCCESS;
    }

    ULONG wantedKind = m_Engine->IsCapture() ? EntityKindOutputTerminal : EntityKindInputTerminal;
    ULONG count = m_Engine->GetTerminalCount();
    for (ULONG i = 0; i < count; i++) {
        PTOPOENTITY entity = NULL;      // the engine's pointer, no reference of its own
        // A terminal that cannot be read, lacks ITerminal, or fails GetCategory is skipped rather
        // than failing the call.
        if (!NT_SUCCESS(m_Engine->GetTerminal(i, &entity)) || entity == NULL) {
            continue;
        }
        if (entity->GetKind() == wantedKind) {
            PTERMINAL terminal = NULL;
            if (NT_SUCCESS(entity->QueryInterface(IID_ITerminal, (PVOID *)&terminal))) {
                ULONG category;
                if (NT_SUCCESS(terminal->GetCategory(&category)) && category == TerminalCategoryStream) {
                    *Terminal = entity->GetId();
                }
                terminal->Release();
            }
        }
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclic::GetName(_Out_ PWSTR *Name)
{
    PAGED_CODE();

    if (Name == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Name = m_Name;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CMiniportWaveCyclic::PowerChangeNotify(_In_ POWER_STATE PowerState)
{
    PAGED_CODE();

    // Only D0 through D3 are stored. A repeat of the current state, or a value outside that range,
    // leaves the state unchanged.
    if (PowerState.DeviceState != m_DevicePowerState && PowerState.DeviceState >= PowerDeviceD0 &&
        PowerState.DeviceState <= PowerDeviceD3) {
        m_DevicePowerState = PowerState.DeviceState;
    }
}
