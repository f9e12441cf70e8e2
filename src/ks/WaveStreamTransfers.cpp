//
// WaveStreamTransfers.cpp
//
// The wave stream as a client of its USB stream: the messages, the owner of the format, the
// accounting between the owner's byte rate and the stream's, the render fills, the captured
// data, the position after each completed transfer, and the position the port reads.
//
// Everything here runs under the stream's lock at DISPATCH_LEVEL. The USB stream's submit or
// ring lock may be held by the caller; it is always taken before this one.
//
#include "ks/MiniportWaveCyclicStream.h"

VOID WaveStreamClientCallback(PVOID CallbackContext, PVOID Argument1, PVOID Argument2)
{
    UNREFERENCED_PARAMETER(Argument2);

    if (CallbackContext && Argument1) {
        static_cast<CMiniportWaveCyclicStream *>(CallbackContext)->OnEngineNotify(PCyclicControlMessage(Argument1));
    }
}

//
// (counter / frequency) x 100000 + (counter mod frequency) x 100000 / frequency: exact at any
// uptime, where counter x 100000 would overflow after days.
//
ULONGLONG CMiniportWaveCyclicStream::Now()
{
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    ULONGLONG ticks = ULONGLONG(counter.QuadPart);
    ULONGLONG perSecond = ULONGLONG(frequency.QuadPart);
    if (perSecond == 0) {
        return 0;
    }
    return (ticks / perSecond) * 100000 + (ticks % perSecond) * 100000 / perSecond;
}

VOID CMiniportWaveCyclicStream::OnEngineNotify(_In_ PCyclicControlMessage Message)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_Lock, &oldIrql);

    PCyclicClientRecord owner = Message->Owner;
    if (m_ClientRecord != NULL && owner != NULL) {
        BOOLEAN active = m_ClientRecord->Active;
        switch (Message->Code) {
        case CYCLIC_NOTIFY_POSITION:
            if (active) {
                AdvancePosition(Message->Data.Position.Bytes, &owner->Format);
            }
            break;
        case CYCLIC_NOTIFY_FORMAT:
            OnOwnerAnnounced(owner, Message->Data.Format.MillisecondsPerTransfer);
            break;
        case CYCLIC_NOTIFY_RENDER_FILL:
            if (active && Message->Data.Buffer.Buffer) {
                FillRenderTransfer(PUCHAR(Message->Data.Buffer.Buffer), Message->Data.Buffer.Length,
                                   owner->Registration == m_ClientHandle, &owner->Format);
            }
            break;
        case CYCLIC_NOTIFY_CAPTURE_DATA:
            if (active && Message->Data.Buffer.Buffer) {
                TakeCaptureData(PUCHAR(Message->Data.Buffer.Buffer), Message->Data.Buffer.Length, &owner->Format);
            }
            break;
        default:
            break;
        }
    }

    KeReleaseSpinLock(&m_Lock, oldIrql);
}

//
// A new owner, or the same one with another format, starts the positions over. The copy
// position goes back to the buffer's start in both directions: the fills that follow read
// from there, so the bytes in flight are exactly those between the reported position and the
// copy position, and the port may refill behind the position at any moment.
//
VOID CMiniportWaveCyclicStream::OnOwnerAnnounced(_In_ PCyclicClientRecord Owner, _In_ ULONG Milliseconds)
{
    BOOLEAN changed = (Milliseconds & CYCLIC_FORMAT_OWNER_CHANGED) != 0;
    if (!RtlEqualMemory(&Owner->Format, &m_OwnerFormat, sizeof(m_OwnerFormat))) {
        m_OwnerFormat = Owner->Format;
        changed = TRUE;
    }
    if (changed) {
        if (m_FormatStage) {
            m_FormatStage->Reset();
            m_FormatStage->SetFormat(&m_OwnerFormat, &m_Format);
        }
        ClearPositions();
    }
    SetupRateAccounting();
}

VOID CMiniportWaveCyclicStream::SetupRateAccounting()
{
    m_StreamBytesPerMs = m_Format.Format.nAvgBytesPerSec / 1000;
    m_StreamRemainder = m_Format.Format.nAvgBytesPerSec % 1000;
    if (!SameByteRate(&m_OwnerFormat)) {
        m_OwnerBytesPerMs = m_OwnerFormat.Format.nAvgBytesPerSec / 1000;
        m_OwnerRemainder = m_OwnerFormat.Format.nAvgBytesPerSec % 1000;
        m_OwnerByteAccumulator = 0;
        m_OwnerRemainderAccumulator = 0;
    }
}

BOOLEAN CMiniportWaveCyclicStream::SameByteRate(_In_ const WAVEFORMATEXTENSIBLE *OwnerFormat) const
{
    return OwnerFormat->Format.nAvgBytesPerSec == m_Format.Format.nAvgBytesPerSec;
}

// Rate, channels, container and subformat.
BOOLEAN CMiniportWaveCyclicStream::SameFormat(_In_ const WAVEFORMATEXTENSIBLE *OwnerFormat) const
{
    if (OwnerFormat->Format.nSamplesPerSec != m_Format.Format.nSamplesPerSec ||
        OwnerFormat->Format.nChannels != m_Format.Format.nChannels ||
        OwnerFormat->Format.wBitsPerSample != m_Format.Format.wBitsPerSample) {
        return FALSE;
    }
    BOOLEAN ownerExtensible = OwnerFormat->Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    BOOLEAN ownExtensible = m_Format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    if (ownerExtensible && ownExtensible) {
        return IsEqualGUID(OwnerFormat->SubFormat, m_Format.SubFormat);
    }
    if (!ownerExtensible && !ownExtensible) {
        return OwnerFormat->Format.wFormatTag == m_Format.Format.wFormatTag;
    }
    // One plain, one extensible: the plain tag against the subformat's first field.
    const WAVEFORMATEXTENSIBLE *extensible = ownerExtensible ? OwnerFormat : &m_Format;
    const WAVEFORMATEXTENSIBLE *plain = ownerExtensible ? &m_Format : OwnerFormat;
    GUID subFormat = KSDATAFORMAT_SUBTYPE_PCM;
    subFormat.Data1 = plain->Format.wFormatTag;
    return IsEqualGUID(extensible->SubFormat, subFormat);
}

//
// Owner bytes to stream bytes, in whole milliseconds of the owner's rate. The owner's transfers
// need not hold whole milliseconds (at 44.1 kHz they alternate around 882 bytes), so the byte
// accumulator may borrow the few bytes of a millisecond's fraction from the next transfer: it is
// signed and carried.
//
ULONG CMiniportWaveCyclicStream::ConvertOwnerBytes(_In_ ULONG Bytes)
{
    if (m_OwnerBytesPerMs == 0) {
        return 0;
    }
    LONGLONG available = LONGLONG(m_OwnerByteAccumulator) + Bytes;
    ULONGLONG milliseconds = available > 0 ? ULONGLONG(available) / m_OwnerBytesPerMs : 0;
    ULONGLONG remainder = ULONGLONG(m_OwnerRemainder) * milliseconds + m_OwnerRemainderAccumulator;
    m_OwnerByteAccumulator =
        LONG(available - LONGLONG(milliseconds * m_OwnerBytesPerMs) - LONGLONG(remainder / 1000));
    m_OwnerRemainderAccumulator = ULONG(remainder % 1000);
    return ULONG(milliseconds * m_StreamBytesPerMs + (milliseconds * m_StreamRemainder) / 1000);
}

VOID CMiniportWaveCyclicStream::PushTransfer(_In_ ULONG Bytes)
{
    if (m_RingRead == m_RingWrite) {
        m_InFlightBytes = Bytes;
    }
    m_TransferRing[m_RingWrite] = Bytes;
    m_RingWrite = (m_RingWrite + 1) % WAVE_STREAM_RING_SIZE;
}

VOID CMiniportWaveCyclicStream::PopTransfer()
{
    if (m_RingRead == m_RingWrite) {
        m_InFlightBytes = 0;
    } else {
        m_RingRead = (m_RingRead + 1) % WAVE_STREAM_RING_SIZE;
        m_InFlightBytes = m_TransferRing[m_RingRead];
    }
}

//
// Only the owner at the stream's byte rate feeds the device; otherwise the transfer stays as
// the USB stream zeroed it and only the accounting moves.
//
VOID CMiniportWaveCyclicStream::FillRenderTransfer(_Out_writes_bytes_(Length) PUCHAR Buffer, _In_ ULONG Length,
                                                   _In_ BOOLEAN Owner, _In_ const WAVEFORMATEXTENSIBLE *OwnerFormat)
{
    if (m_Buffer == NULL) {
        return;
    }
    if (!SameByteRate(OwnerFormat)) {
        PushTransfer(ConvertOwnerBytes(Length));
        return;
    }
    if (Length >= m_AllocatedSize) {
        return;
    }
    if (Owner) {
        ULONG first = m_AllocatedSize - m_CopyPosition;
        if (first > Length) {
            first = Length;
        }
        RtlCopyMemory(Buffer, m_Buffer + m_CopyPosition, first);
        RtlCopyMemory(Buffer + first, m_Buffer, Length - first);
    }
    m_CopyPosition = (m_CopyPosition + Length) % m_AllocatedSize;
    PushTransfer(Length);
}

//
// The device's bytes are taken only when they are in the stream's own format; otherwise the
// position's advance writes silence (AdvancePosition).
//
VOID CMiniportWaveCyclicStream::TakeCaptureData(_In_reads_bytes_(Length) const UCHAR *Buffer, _In_ ULONG Length,
                                                _In_ const WAVEFORMATEXTENSIBLE *OwnerFormat)
{
    if (m_Buffer == NULL || Length >= m_AllocatedSize || !SameFormat(OwnerFormat)) {
        return;
    }
    ULONG first = m_AllocatedSize - m_CopyPosition;
    if (first > Length) {
        first = Length;
    }
    RtlCopyMemory(m_Buffer + m_CopyPosition, Buffer, first);
    RtlCopyMemory(m_Buffer, Buffer + first, Length - first);
    m_CopyPosition = (m_CopyPosition + Length) % m_AllocatedSize;
}

VOID CMiniportWaveCyclicStream::AdvancePosition(_In_ ULONG Bytes, _In_ const WAVEFORMATEXTENSIBLE *OwnerFormat)
{
    if (m_Buffer == NULL) {
        return;
    }
    ULONG advance = SameByteRate(OwnerFormat) ? Bytes : ConvertOwnerBytes(Bytes);
    m_Position = ULONG((ULONGLONG(m_Position) + advance) % m_AllocatedSize);
    m_TimeStamp = Now();
    if (m_Capture) {
        m_InFlightBytes = advance;
        if (!SameFormat(OwnerFormat)) {
            // Silence where the device's bytes would have gone, in step with the position.
            ULONG length = advance < m_AllocatedSize ? advance : m_AllocatedSize;
            ULONG first = m_AllocatedSize - m_CopyPosition;
            if (first > length) {
                first = length;
            }
            RtlFillMemory(m_Buffer + m_CopyPosition, first, SilenceByte());
            RtlFillMemory(m_Buffer, length - first, SilenceByte());
            m_CopyPosition = ULONG((ULONGLONG(m_CopyPosition) + advance) % m_AllocatedSize);
        }
    } else {
        PopTransfer();
    }

    if (m_Miniport && m_Miniport->GetPort()) {
        m_Miniport->GetPort()->Notify(m_ServiceGroup);
    }
}

//
// Between completions the position moves with the time elapsed since the last one, at most by
// the transfer in flight (render) or back to the last completed one (capture). The product of
// time and byte rate is taken in 64 bits.
//
STDMETHODIMP_(NTSTATUS) CMiniportWaveCyclicStream::GetPosition(_Out_ PULONG Position)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_Lock, &oldIrql);

    ULONG position = m_LastPosition;
    if (m_State == KSSTATE_RUN && m_Buffer != NULL) {
        ULONGLONG now = Now();
        ULONGLONG elapsed = now > m_TimeStamp ? now - m_TimeStamp : 0;
        ULONGLONG moved = elapsed * m_Format.Format.nAvgBytesPerSec / 100000;
        ULONG d = moved < m_InFlightBytes ? ULONG(moved) : m_InFlightBytes;
        ULONGLONG size = m_AllocatedSize;
        if (m_Capture) {
            ULONG blockAlign = m_Format.Format.nBlockAlign ? m_Format.Format.nBlockAlign : 1;
            ULONGLONG behind = ULONGLONG(blockAlign) * ((m_InFlightBytes - d) / blockAlign) % size;
            position = ULONG((size + m_Position - behind) % size);
        } else {
            position = ULONG((size + m_Position + d) % size);
        }
        m_LastPosition = position;
    }
    *Position = position;

    KeReleaseSpinLock(&m_Lock, oldIrql);
    return STATUS_SUCCESS;
}
