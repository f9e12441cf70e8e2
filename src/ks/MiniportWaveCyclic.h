//
// MiniportWaveCyclic.h
//
// CMiniportWaveCyclic: the WaveCyclic miniport of one stream engine. Its filter has one streaming
// pin (0), one bridge pin (1) and one DAC or ADC node; the streaming pin's data ranges are built
// from the engine's format list, one range per subformat. A filter has at most one stream.
//
#pragma once

#include <portcls.h>
#include <stdunk.h>
#include <ksmedia.h>

#include "ks/SubdeviceInfo.h"
#include "model/AudioFunction.h"
#include "model/StreamEngine.h"
#include "util/PoolTag.h"

#define WAVE_POOL_TAG           POOL_TAG('W', 'A', 'V', 'C')

// The name buffer: 51 wide characters; the name itself at most 50.
#define WAVE_NAME_BYTES         102
#define WAVE_NAME_MAX_CHARS     50

class CMiniportWaveCyclic : public IMiniportWaveCyclic,
                            public IMiniportAudioSignalProcessing,
                            public ISubdeviceInfo,
                            public IPowerNotify,
                            public CUnknown
{
public:
    DECLARE_STD_UNKNOWN();
    CMiniportWaveCyclic(PUNKNOWN UnknownOuter, ULONG EngineIndex);
    virtual ~CMiniportWaveCyclic();

    // IMiniportWaveCyclic
    IMP_IMiniportWaveCyclic;

    // IMiniportAudioSignalProcessing
    IMP_IMiniportAudioSignalProcessing;

    // ISubdeviceInfo
    STDMETHODIMP_(NTSTATUS) ResolveTerminal(_Inout_ PULONG Terminal);
    STDMETHODIMP_(NTSTATUS) GetName(_Out_ PWSTR *Name);

    // IPowerNotify
    IMP_IPowerNotify;

    // Checks a data format for a stream of this filter: its size, major format and the place of
    // its wave format, which the engine must list. On success *WaveFormat is that wave format.
    NTSTATUS ValidateFormat(_In_opt_ PKSDATAFORMAT DataFormat, _Out_ PWAVEFORMATEX *WaveFormat);

    // The signal-processing mode named by the attribute list behind a data format that carries
    // KSDATAFORMAT_ATTRIBUTES; RAW when the list names none.
    static NTSTATUS ReadSignalProcessingMode(_In_ PKSDATAFORMAT DataFormat, _Out_ GUID *Mode);

    // Stream accounting, by the stream's Init (once it succeeded) and its destructor.
    VOID StreamOpened();
    VOID StreamClosed();

    // Used by the property handlers.
    PAUDIOFUNCTION GetAudioFunction() const { return m_AudioFunction; }
    PSTREAMENGINE GetEngine() const { return m_Engine; }
    PPORTWAVECYCLIC GetPort() const { return m_Port; }
    ULONG GetDevicePowerState() const { return m_DevicePowerState; }
    ULONG GetEngineIndex() const { return m_EngineIndex; }

    // True when an engine format has the same channels, rate, valid bits and subformat.
    BOOLEAN IsFormatListed(_In_ const WAVEFORMATEXTENSIBLE *Format);

private:
    PPCFILTER_DESCRIPTOR m_FilterDescriptor;    // PagedPool, NULL until Init succeeds
    PPCPIN_DESCRIPTOR m_PinDescriptors;         // streaming pin 0, bridge pin 1
    PPCNODE_DESCRIPTOR m_NodeDescriptors;       // the DAC or ADC node
    PPCCONNECTION_DESCRIPTOR m_Connections;     // two
    PPORTWAVECYCLIC m_Port;
    PWSTR m_Name;                               // WAVE_NAME_BYTES, PagedPool
    PAUDIOFUNCTION m_AudioFunction;
    PSTREAMENGINE m_Engine;
    ULONG m_EngineIndex;
    ULONG m_StreamOpen;
    ULONG m_DevicePowerState;
    KEVENT m_NoStreamsEvent;                    // signalled exactly when m_StreamCount is 0
    LONG m_StreamCount;
    PKSDATARANGE_AUDIO m_DataRanges;
    PKSDATARANGE *m_DataRangePointers;          // range, attribute list, range, attribute list...
    ULONG m_DataRangePointerCount;

    // The descriptor (WaveDescriptor.cpp).
    NTSTATUS BuildDataRanges();
    NTSTATUS BuildFilterDescriptor();
    VOID FreeDescriptors();

    // The engine's first format with the result's channels, rate, valid bits and subformat
    // replaces the result's wave format.
    NTSTATUS ResolveFormat(_Inout_ PWAVEFORMATEXTENSIBLE Format);
};

typedef CMiniportWaveCyclic *PCMINIPORTWAVECYCLIC;

// The filter's private property handlers.
NTSTATUS WaveEngineInfoHandler(_In_ PPCPROPERTY_REQUEST PropertyRequest);
NTSTATUS WaveFormatSupportedHandler(_In_ PPCPROPERTY_REQUEST PropertyRequest);
