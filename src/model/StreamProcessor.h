//
// StreamProcessor.h
//
// IStreamProcessor: a processing hook that a stream engine holds in one of its processor lists.
//
// For PCM streams the engine hands a processor the array of per-channel float planes (at most
// MAX_SOFTWARE_DSP_PROCESS_CHANNELS channels of at most MAX_SOFTWARE_DSP_PROCESS_FRAMES frames,
// full scale 1.0); for every other format it hands the interleaved buffer itself. Processing is
// in place, at DISPATCH_LEVEL, under the engine's list lock.
//
#pragma once

#include <portcls.h>
#include <mmreg.h>

#define MAX_SOFTWARE_DSP_PROCESS_CHANNELS 8
#define MAX_SOFTWARE_DSP_PROCESS_FRAMES 512

// {1EDBBC0C-AA74-4046-911E-C8BDE64A66FF}
DEFINE_GUID(IID_IStreamProcessor,
    0x1edbbc0c, 0xaa74, 0x4046, 0x91, 0x1e, 0xc8, 0xbd, 0xe6, 0x4a, 0x66, 0xff);

DECLARE_INTERFACE_(IStreamProcessor, IUnknown)
{
    // Two reserved operations: implementations answer STATUS_NOT_IMPLEMENTED or STATUS_SUCCESS.
    // The engine never calls them.
    STDMETHOD_(NTSTATUS, Reserved1)(THIS) PURE;
    STDMETHOD_(NTSTATUS, Reserved2)(THIS) PURE;

    // Takes the stream's format when the stream runs.
    STDMETHOD_(NTSTATUS, SetFormat)(THIS_ _In_ PWAVEFORMATEXTENSIBLE Format) PURE;

    // Flushes per-stream state.
    STDMETHOD_(NTSTATUS, Reset)(THIS) PURE;

    // Processes Frames frames in place. Data is the plane array (PFLOAT *) for PCM streams and
    // the interleaved buffer for every other format. A failure stops the chain.
    STDMETHOD_(NTSTATUS, Process)(THIS_
        _In_ PWAVEFORMATEXTENSIBLE Format,
        _Inout_ PVOID Data,
        _In_ ULONG Frames) PURE;

    // Called when the stream stops; the engine also drives the processors of its list C through
    // this operation, with the arguments of Process.
    STDMETHOD_(NTSTATUS, Stop)(THIS_
        _In_ PWAVEFORMATEXTENSIBLE Format,
        _Inout_ PVOID Data,
        _In_ ULONG Frames) PURE;
};

typedef IStreamProcessor *PSTREAMPROCESSOR;

//
// The tag that decides how a stream's blocks are handed over: wFormatTag, or the subformat's tag
// for an extensible format.
//
inline USHORT StreamFormatTag(const WAVEFORMATEXTENSIBLE *Format)
{
    USHORT tag = Format->Format.wFormatTag;
    if (tag == WAVE_FORMAT_EXTENSIBLE) {
        tag = (USHORT)Format->SubFormat.Data1;
    }
    return tag;
}
