//
// MiniportWaveCyclicStream.h
//
// CMiniportWaveCyclicStream: the one stream of a WaveCyclic filter. It owns a software cyclic
// buffer that it offers to the port as its IDmaChannel, and moves audio between that buffer and
// the USB stream object of its engine as a client of that stream: in RUN it registers, attaches
// and starts as a client of priority 3 with 5 ms per transfer and 3 transfers in flight. The USB
// stream tells it, on its callback, when a render transfer must be filled, when captured data
// arrived, when bytes were transferred and who owns the format. Every completed transfer
// advances the position and has the port service the stream; GetPosition interpolates between
// completions from the performance counter.
//
// While another client owns the USB stream, or the device runs another format, render plays
// silence, capture records silence, and the positions keep moving at the stream's own byte rate.
//
// The object lives in NonPagedPoolNx: the callbacks, the position and the buffer methods run at
// DISPATCH_LEVEL. One spin lock guards every position, ring and buffer field.
//
#pragma once

#include <portcls.h>
#include <stdunk.h>
#include <drmk.h>
#include <ksmedia.h>

#include "dsp/DspInterleaveSrc.h"
#include "ks/MiniportWaveCyclic.h"
#include "usb/stream/IUsbAudioStream.h"

// The cyclic buffer and the format stage.
#define WAVE_STREAM_TAG                 POOL_TAG('C', 'C', 'S', 'T')

#define WAVE_STREAM_MAX_BUFFER          307200
#define WAVE_STREAM_NOTIFY_MS           10
#define WAVE_STREAM_MS_PER_TRANSFER     5
#define WAVE_STREAM_TRANSFERS           3
#define WAVE_STREAM_RING_SIZE           10
// The start frame a client asks for: this many frames after the one AttachClient gives.
#define WAVE_STREAM_START_DELAY_FRAMES  2

class CMiniportWaveCyclicStream : public IMiniportWaveCyclicStream,
                                  public IDmaChannel,
                                  public IDrmAudioStream,
                                  public CUnknown
{
public:
    DECLARE_STD_UNKNOWN();
    CMiniportWaveCyclicStream(PUNKNOWN OuterUnknown);
    virtual ~CMiniportWaveCyclicStream();

    IMP_IMiniportWaveCyclicStream;
    IMP_IDmaChannel;
    IMP_IDrmAudioStream;

    NTSTATUS Init(_In_opt_ CMiniportWaveCyclic *Miniport,
                  _In_ ULONG Pin,
                  _In_ BOOLEAN Capture,
                  _In_ PKSDATAFORMAT DataFormat,
                  _In_opt_ PSTREAMENGINE Engine,
                  _Out_ PSERVICEGROUP *ServiceGroup);

    // A message of the USB stream (WaveStreamTransfers.cpp).
    VOID OnEngineNotify(_In_ PCyclicControlMessage Message);

private:
    // The format the data format holds, at most 40 bytes of it and never past its end; the rest
    // zeroed.
    static NTSTATUS CopyFormat(_In_ CMiniportWaveCyclic *Miniport, _In_ PKSDATAFORMAT DataFormat,
                               _Out_ PWAVEFORMATEXTENSIBLE Format);

    // State steps (PASSIVE_LEVEL).
    NTSTATUS Run(_In_ PUSBAUDIOSTREAM UsbStream);
    NTSTATUS LeaveRun(_In_ PUSBAUDIOSTREAM UsbStream);
    // Positions, ring and copy position to 0; the caller holds the lock.
    VOID ClearPositions();

    // The transfer path (WaveStreamTransfers.cpp); the caller holds the lock.
    VOID OnOwnerAnnounced(_In_ PCyclicClientRecord Owner, _In_ ULONG Milliseconds);
    VOID SetupRateAccounting();
    BOOLEAN SameByteRate(_In_ const WAVEFORMATEXTENSIBLE *OwnerFormat) const;
    BOOLEAN SameFormat(_In_ const WAVEFORMATEXTENSIBLE *OwnerFormat) const;
    ULONG ConvertOwnerBytes(_In_ ULONG Bytes);
    VOID FillRenderTransfer(_Out_writes_bytes_(Length) PUCHAR Buffer, _In_ ULONG Length, _In_ BOOLEAN Owner,
                            _In_ const WAVEFORMATEXTENSIBLE *OwnerFormat);
    VOID TakeCaptureData(_In_reads_bytes_(Length) const UCHAR *Buffer, _In_ ULONG Length,
                         _In_ const WAVEFORMATEXTENSIBLE *OwnerFormat);
    VOID AdvancePosition(_In_ ULONG Bytes, _In_ const WAVEFORMATEXTENSIBLE *OwnerFormat);
    VOID PushTransfer(_In_ ULONG Bytes);
    VOID PopTransfer();
    UCHAR SilenceByte() const;

    // The performance counter in 10-microsecond units.
    static ULONGLONG Now();

    CMiniportWaveCyclic *m_Miniport;            // no reference
    PSTREAMENGINE m_Engine;                     // one reference; also the USB stream
    ULONG m_Pin;
    KSSTATE m_State;
    ULONG m_NotificationInterval;
    PVOID m_ClientHandle;
    PCyclicClientRecord m_ClientRecord;         // NULL while not registered
    PSERVICEGROUP m_ServiceGroup;
    WAVEFORMATEXTENSIBLE m_Format;
    ULONG m_TransfersInFlight;
    PUCHAR m_Buffer;
    ULONG m_AllocatedSize;                      // the modulus of all cyclic arithmetic
    ULONG m_Position;
    ULONG m_BufferSize;
    ULONG m_LastPosition;
    ULONG m_CopyPosition;
    ULONG m_InFlightBytes;
    ULONGLONG m_TimeStamp;                      // 10-microsecond units
    KSPIN_LOCK m_Lock;
    BOOLEAN m_Capture;
    BOOLEAN m_Counted;
    ULONG m_TransferRing[WAVE_STREAM_RING_SIZE];
    ULONG m_RingRead;
    ULONG m_RingWrite;
    LONG m_OwnerByteAccumulator;                // may borrow a few bytes (see ConvertOwnerBytes)
    ULONG m_StreamBytesPerMs;
    ULONG m_StreamRemainder;
    ULONG m_OwnerBytesPerMs;
    ULONG m_OwnerRemainder;
    ULONG m_OwnerRemainderAccumulator;
    CDspInterleaveSrc *m_FormatStage;
    WAVEFORMATEXTENSIBLE m_OwnerFormat;
};

typedef CMiniportWaveCyclicStream *PCMINIPORTWAVECYCLICSTREAM;

// The callback the stream registers with the USB stream: Context is the stream, Argument1 the
// CyclicControlMessage.
CALLBACK_FUNCTION WaveStreamClientCallback;
