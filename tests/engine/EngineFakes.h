//
// Test doubles of the objects a stream engine works with: terminal and output-type entities,
// stream processors, and an engine class that lets a test set the stream's format.
//
// The doubles belong to the test: Release never frees them, and a test checks their reference
// counts to see that the engine took and gave back exactly what it should.
//
#pragma once

#include <functional>
#include <vector>

#include "model/StreamEngine.h"
#include "model/EntityKind.h"
#include "model/IOutputType.h"
#include "model/ITerminal.h"
#include "model/ITopoEntity.h"
#include "model/JackDescriptionRecord.h"
#include "model/TerminalCategory.h"

#include <ksmedia.h>

// The count starts at 1 for the object's creator. AddRef and Release only move the number and
// never delete, so a test-owned object outlives the engine and its count can be checked afterward.
#define FAKE_REFERENCE_COUNT()                                                \
    LONG m_Refs = 1;                                                          \
    STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)++m_Refs; }        \
    STDMETHODIMP_(ULONG) Release() override { return (ULONG)--m_Refs; }

//
// A stream processor that records every call and can act on the data or fail.
//
class FakeProcessor : public IStreamProcessor
{
public:
    FAKE_REFERENCE_COUNT()

    enum class Op { Process, Stop };
    // One entry per Process or Stop call, holding the frame count and data pointer as passed. The
    // format is not kept.
    struct Call {
        Op op;
        ULONG frames;
        PVOID data;
    };

    // Gains an entry for every call, including the call that is made to fail.
    std::vector<Call> calls;
    // The call (1-based, Process and Stop counted together) that fails, 0 for none.
    size_t failOnCall = 0;
    // The status returned by the call numbered failOnCall.
    NTSTATUS failStatus = STATUS_INVALID_DEVICE_STATE;
    // Acts on the data of a call that does not fail.
    std::function<void(const WAVEFORMATEXTENSIBLE *, PVOID, ULONG)> action;

    // Answers only IUnknown and IStreamProcessor, taking a reference on success that the caller
    // must give back. Any other interface nulls *Object and returns STATUS_INVALID_PARAMETER.
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Interface, PVOID *Object) override
    {
        if (IsEqualGUID(Interface, IID_IUnknown) || IsEqualGUID(Interface, IID_IStreamProcessor)) {
            *Object = static_cast<IStreamProcessor *>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(NTSTATUS) Reserved1() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Reserved2() override { return STATUS_NOT_IMPLEMENTED; }
    // SetFormat and Reset succeed without any effect on the recorded calls.
    STDMETHODIMP_(NTSTATUS) SetFormat(PWAVEFORMATEXTENSIBLE) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Reset() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Process(PWAVEFORMATEXTENSIBLE Format, PVOID Data, ULONG Frames) override
    {
        // Process and Stop share Record, so failOnCall counts across both kinds of call.
        return Record(Op::Process, Format, Data, Frames);
    }
    STDMETHODIMP_(NTSTATUS) Stop(PWAVEFORMATEXTENSIBLE Format, PVOID Data, ULONG Frames) override
    {
        return Record(Op::Stop, Format, Data, Frames);
    }

    // The frame counts of all recorded calls in call order, for comparing against an expected
    // sequence.
    std::vector<ULONG> Frames() const
    {
        std::vector<ULONG> frames;
        for (const Call &call : calls) {
            frames.push_back(call.frames);
        }
        return frames;
    }

private:
    // The call is pushed first, so calls.size() is this call's 1-based number. With failOnCall =
    // 2, a Process (size 1) succeeds and runs action, then a Stop (size 2) returns failStatus
    // without running action. With failOnCall = 0 nothing fails, because the size is at least 1
    // after the push.
    NTSTATUS Record(Op op, PWAVEFORMATEXTENSIBLE Format, PVOID Data, ULONG Frames)
    {
        calls.push_back({op, Frames, Data});
        if (failOnCall == calls.size()) {
            return failStatus;
        }
        if (action) {
            action(Format, Data, Frames);
        }
        return STATUS_SUCCESS;
    }
};

//
// A terminal entity: ITopoEntity and ITerminal, and optionally a stream processor too.
//
class FakeTerminal final : public ITopoEntity, public ITerminal, public FakeProcessor
{
public:
    ULONG id = 0;
    ULONG kind = EntityKindOutputTerminal;
    ULONG category = TerminalCategoryStream;
    std::vector<JackDescriptionRecord> jacks;
    // IStreamProcessor is offered from QueryInterface only while this is TRUE. The same fake can
    // therefore stand for a terminal with or without a processor.
    BOOLEAN answersProcessor = FALSE;

    FakeTerminal(ULONG Id, ULONG Kind, ULONG Category) : id(Id), kind(Kind), category(Category) {}

    // One jack record per entry, connected or not.
    void SetJacks(std::initializer_list<bool> connected)
    {
        // Replaces any earlier jacks. Each entry has presence detection on and takes its
        // connection state from the bool, so {true, false} gives one plugged and one unplugged
        // record.
        jacks.clear();
        for (bool plugged : connected) {
            JackDescriptionRecord record = {};
            record.IsConnected = plugged ? 1 : 0;
            record.PresenceDetection = 1;
            jacks.push_back(record);
        }
    }

    // All three base interfaces declare AddRef and Release. Forwarding both to FakeProcessor gives
    // every view of the object one shared m_Refs.
    STDMETHODIMP_(ULONG) AddRef() override { return FakeProcessor::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return FakeProcessor::Release(); }
    // IUnknown is answered with the ITopoEntity view. Each successful answer takes exactly one
    // reference.
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Interface, PVOID *Object) override
    {
        if (IsEqualGUID(Interface, IID_IUnknown) || IsEqualGUID(Interface, IID_ITopoEntity)) {
            *Object = static_cast<ITopoEntity *>(this);
        } else if (IsEqualGUID(Interface, IID_ITerminal)) {
            *Object = static_cast<ITerminal *>(this);
        } else if (answersProcessor && IsEqualGUID(Interface, IID_IStreamProcessor)) {
            *Object = static_cast<IStreamProcessor *>(this);
        } else {
            *Object = NULL;
            return STATUS_INVALID_PARAMETER;
        }
        AddRef();
        return STATUS_SUCCESS;
    }

    // ITopoEntity
    STDMETHODIMP_(ULONG) GetId() override { return id; }
    STDMETHODIMP_(ULONG) GetKind() override { return kind; }
    STDMETHODIMP_(ULONG) GetSourceCount() override { return 0; }
    // Reports zero sources and never writes to the id array.
    STDMETHODIMP_(NTSTATUS) GetSourceIds(PULONG Count, PULONG) override
    {
        *Count = 0;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) Restore() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Refresh() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Start() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Stop() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG, const ULONG *) override { return STATUS_SUCCESS; }

    // ITerminal
    STDMETHODIMP_(NTSTATUS) GetCategory(PULONG Category) override
    {
        *Category = category;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetCategoryCount(PULONG Count) override
    {
        *Count = 1;
        return STATUS_SUCCESS;
    }
    // Writes a single entry, matching the count of 1, so the caller's array needs room for at
    // least one value.
    STDMETHODIMP_(NTSTATUS) GetCategories(PULONG Categories) override
    {
        Categories[0] = category;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) SelectCategory(ULONG Category) override
    {
        // Any value is accepted; GetCategory and GetCategories return it from then on.
        category = Category;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetJackCount(PULONG Count, ULONG) override
    {
        *Count = (ULONG)jacks.size();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetJackDescriptions(ULONG Size, PVOID Buffer, ULONG) override
    {
        // Refuses a null buffer, a zero size, or a terminal with no jacks.
        if (!Buffer || Size == 0 || jacks.empty()) {
            return STATUS_INVALID_PARAMETER;
        }
        // Copies the smaller of Size and the stored bytes, and still returns success when it
        // truncates. With three jacks and Size equal to one record, only the first record is
        // copied; bytes past the stored records are left untouched.
        size_t bytes = jacks.size() * sizeof(JackDescriptionRecord);
        memcpy(Buffer, jacks.data(), Size < bytes ? Size : bytes);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetFeatureRecord(EngineInfo *) override { return STATUS_NOT_IMPLEMENTED; }

    // A terminal's Stop is ITopoEntity's; the processor's Stop keeps its own signature.
    using FakeProcessor::Stop;
};

//
// An output-type entity (kind 13) whose current value is a TerminalCategory.
//
class FakeOutputType final : public ITopoEntity, public IOutputType
{
public:
    // Gives this type the same counting as FakeProcessor: a creator's reference of 1, with no
    // freeing.
    FAKE_REFERENCE_COUNT()

    ULONG id;
    // The value returned by GetCurrent and GetValues, replaced by SetValue.
    ULONG current;

    FakeOutputType(ULONG Id, ULONG Current) : id(Id), current(Current) {}

    // Answers IUnknown with the ITopoEntity view and takes one reference on each success.
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Interface, PVOID *Object) override
    {
        if (IsEqualGUID(Interface, IID_IUnknown) || IsEqualGUID(Interface, IID_ITopoEntity)) {
            *Object = static_cast<ITopoEntity *>(this);
        } else if (IsEqualGUID(Interface, IID_IOutputType)) {
            *Object = static_cast<IOutputType *>(this);
        } else {
            *Object = NULL;
            return STATUS_INVALID_PARAMETER;
        }
        AddRef();
        return STATUS_SUCCESS;
    }

    STDMETHODIMP_(ULONG) GetId() override { return id; }
    STDMETHODIMP_(ULONG) GetKind() override { return EntityKindOutputType; }
    STDMETHODIMP_(ULONG) GetSourceCount() override { return 0; }
    STDMETHODIMP_(NTSTATUS) GetSourceIds(PULONG Count, PULONG) override
    {
        *Count = 0;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) Restore() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Refresh() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Start() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Stop() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG, const ULONG *) override { return STATUS_SUCCESS; }

    STDMETHODIMP_(NTSTATUS) GetCurrent(PULONG Value) override
    {
        *Value = current;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetValueCount(PULONG Count) override
    {
        *Count = 1;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetValues(PULONG Values) override
    {
        Values[0] = current;
        return STATUS_SUCCESS;
    }
    // Accepts any value without a range check.
    STDMETHODIMP_(NTSTATUS) SetValue(ULONG Value) override
    {
        current = Value;
        return STATUS_SUCCESS;
    }
    // Never reports a change, so ClearChanged has nothing to clear, and a listener is accepted
    // without being stored.
    STDMETHODIMP_(ULONG) GetChanged() override { return 0; }
    STDMETHODIMP_(VOID) ClearChanged() override {}
    STDMETHODIMP_(NTSTATUS) AddListener(PCONTROLMODE) override { return STATUS_SUCCESS; }
    // IOutputType's own Initialize, distinct from ITopoEntity's two-argument form; it also
    // succeeds.
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG, ULONG, const ULONG *) override { return STATUS_SUCCESS; }
};

//
// Creates an initialised engine with one reference, or fails the test.
//
inline CStreamEngine *NewTestEngine(ULONG Capture)
{
    // Allocated from the nonpaged pool under the engine tag. A failed allocation, such as one
    // armed by FailNextEngineAllocation, leaves engine NULL, and the function returns NULL.
    CStreamEngine *engine = new (NonPagedPoolNx, STREAM_ENGINE_POOL_TAG) CStreamEngine(NULL, 0);
    if (engine) {
        // This AddRef gives the caller the reference that each test drops with Release. If Init
        // fails, the Release in the next branch drops it again and NULL is returned.
        engine->AddRef();
        if (!NT_SUCCESS(engine->Init(Capture))) {
            engine->Release();
            engine = NULL;
        }
    }
    return engine;
}

// The stream's format, as the USB stream sets it while it runs.
inline void SetFormat(CStreamEngine *Engine, const WAVEFORMATEXTENSIBLE &Format)
{
    // Sets the format directly, without any stream running.
    Engine->SetCurrentFormat(&Format);
}

//
// Formats: a 40-byte extensible record, and its plain form.
//
inline WAVEFORMATEXTENSIBLE MakeFormat(USHORT Channels, ULONG Rate, USHORT Bits,
                                       const GUID &SubFormat = KSDATAFORMAT_SUBTYPE_PCM,
                                       DWORD ChannelMask = 0)
{
    // For 2 channels, 48000 Hz, 16 bits: nBlockAlign = 2 * 16 / 8 = 4 and nAvgBytesPerSec =
    // 192000. cbSize is 40 - 18 = 22, the extension's size. An explicit ChannelMask wins;
    // otherwise the mask is stereo for 2 channels and 0 for any other count.
    WAVEFORMATEXTENSIBLE format = {};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = Channels;
    format.Format.nSamplesPerSec = Rate;
    format.Format.wBitsPerSample = Bits;
    format.Format.nBlockAlign = (USHORT)(Channels * Bits / 8);
    format.Format.nAvgBytesPerSec = Rate * format.Format.nBlockAlign;
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = Bits;
    format.dwChannelMask = ChannelMask ? ChannelMask : (Channels == 2 ? KSAUDIO_SPEAKER_STEREO : 0);
    format.SubFormat = SubFormat;
    return format;
}

inline WAVEFORMATEXTENSIBLE MakePlainFormat(USHORT Tag, USHORT Channels, ULONG Rate, USHORT Bits)
{
    // Only the WAVEFORMATEX part is set and cbSize stays 0. For 1 channel, 44100 Hz, 16 bits:
    // block 2, average 88200 bytes per second. The extensible fields stay zero.
    WAVEFORMATEXTENSIBLE format = {};
    format.Format.wFormatTag = Tag;
    format.Format.nChannels = Channels;
    format.Format.nSamplesPerSec = Rate;
    format.Format.wBitsPerSample = Bits;
    format.Format.nBlockAlign = (USHORT)(Channels * Bits / 8);
    format.Format.nAvgBytesPerSec = Rate * format.Format.nBlockAlign;
    return format;
}
