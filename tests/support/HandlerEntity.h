//
// HandlerEntity: a topology entity of any kind that answers every interface the topology
// filter's property handlers call: the level, on/off, selector, output-type, DSP-switch and
// terminal interfaces and those of kinds 15, 17, 19, 20 and 24. Its values are public fields;
// each call is logged ("SetLevel 1 -655360"), any method can be made to fail by name, and any
// interface can be withheld. Channels and parameter ranges are checked as the driver's entities
// check them.
//
#pragma once

#include <portcls.h>

#include "model/IBoolControl.h"
#include "model/IDspSwitch.h"
#include "model/IKind15Switch.h"
#include "model/IKind17Control.h"
#include "model/IKind19Switch.h"
#include "model/ILevelControl.h"
#include "model/INodeEnable.h"
#include "model/IOutputType.h"
#include "model/IParamNode.h"
#include "model/ISelector.h"
#include "model/ITerminal.h"
#include "model/ITopoEntity.h"
#include "model/JackDescriptionRecord.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// Stands in for one topology entity of any kind: every interface a property handler may ask for is
// implemented on this one object and answered from the public fields. QueryInterface first refuses
// any GUID in Withheld, then casts to the requested interface and adds a reference. The count
// starts at one for the creator, and Release deletes the object at zero. Most methods go through
// Call, which logs the name and arguments, answers a scripted status from Failures, then
// STATUS_INVALID_PARAMETER for out-of-range arguments, and only then reads or changes the fields.
// The lifecycle methods, GetInputCount and the category methods skip Call, so they are neither
// logged nor able to fail.
class HandlerEntity : public ITopoEntity,
                      public ILevelControl,
                      public IBoolControl,
                      public ISelector,
                      public IOutputType,
                      public IDspSwitch,
                      public ITerminal,
                      public IKind15Switch,
                      public IKind17Control,
                      public IKind19Switch,
                      public IParamNode,
                      public INodeEnable
{
public:
    // One reference, the creator's.
    HandlerEntity(ULONG Id, ULONG Kind, std::vector<ULONG> Sources = {})
        : m_Id(Id), m_Kind(Kind), m_Sources(std::move(Sources))
    {
    }
    // Release ends with delete this, so each instance must come from new.
    virtual ~HandlerEntity() = default;

    // Values.
    std::vector<LONG> Levels = {0, 0};          // one per channel
    // Answered as-is by the level GetRange: maximum 0, minimum -96 * 65536 = -6291456, step 65536.
    // SetLevel never checks a value against them.
    LONG Maximum = 0, Minimum = -96 * 65536, Step = 1 << 16;
    // Its size is the channel count for kinds 2, 6, 7, 18 and 22, and the bound for the
    // per-channel GetValue and SetValue.
    std::vector<BYTE> Bools = {0, 0};           // one per channel
    ULONG Selection = 1;
    // Also overwritten by SetValue(ULONG), so setting a value changes what GetCurrent answers.
    ULONG Current = 0;                          // output type; DSP switch: parameter count
    std::vector<ULONG> Values;                  // selectable output types
    // Read by GetValue(PULONG) and written by SetValue(ULONG), which writes Current too.
    ULONG Value = 0;                            // kinds 15, 17, 19
    ULONG RangeMaximum = 10, RangeMinimum = 2;  // kind 17
    GUID NodeType = {};
    // Its size bounds GetParams, SetParams and QueryParam and is what GetParamCount answers.
    std::vector<ULONG> Params;                  // kind 20; a DSP switch's too
    // QueryParam answers these three for every index inside Params.
    ULONG ParamInfo[3] = {0, 0, 0};
    BOOLEAN On = FALSE;
    ULONG Enable = 0;
    ULONG Category = 0;
    std::vector<JackDescriptionRecord> Jacks;
    EngineInfo Record = {};
    ULONG ChannelCountOverride = 0;             // non-zero: what GetChannelCount answers

    // Calls and failures.
    std::vector<std::string> Calls;
    // The key is the bare method name, so one entry fails every overload of that name. For
    // example, "SetValue" fails both the per-channel and the single-value SetValue, and "GetRange"
    // fails both range methods. A scripted failure wins over the range check, and the call is
    // still logged.
    std::map<std::string, NTSTATUS> Failures;   // method name -> status
    // Checked before any interface is matched, so withholding IID_IUnknown refuses even that.
    std::vector<GUID> Withheld;                 // interfaces QueryInterface refuses

    void Withhold(const GUID &Iid) { Withheld.push_back(Iid); }
    // Lets a test check that every reference handed out by QueryInterface was released.
    ULONG References() const { return m_References; }

    // IUnknown
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Iid, PVOID *Object) override
    {
        *Object = NULL;
        for (const GUID &withheld : Withheld) {
            if (IsEqualGUID(withheld, Iid)) {
                return STATUS_NOT_SUPPORTED;
            }
        }
        // IUnknown is answered with the ITopoEntity base, so both requests give the same pointer.
        if (IsEqualGUID(Iid, IID_IUnknown) || IsEqualGUID(Iid, IID_ITopoEntity)) {
            *Object = static_cast<ITopoEntity *>(this);
        } else if (IsEqualGUID(Iid, IID_ILevelControl)) {
            *Object = static_cast<ILevelControl *>(this);
        } else if (IsEqualGUID(Iid, IID_IBoolControl)) {
            *Object = static_cast<IBoolControl *>(this);
        } else if (IsEqualGUID(Iid, IID_ISelector)) {
            *Object = static_cast<ISelector *>(this);
        } else if (IsEqualGUID(Iid, IID_IOutputType)) {
            *Object = static_cast<IOutputType *>(this);
        } else if (IsEqualGUID(Iid, IID_IDspSwitch)) {
            *Object = static_cast<IDspSwitch *>(this);
        } else if (IsEqualGUID(Iid, IID_ITerminal)) {
            *Object = static_cast<ITerminal *>(this);
        } else if (IsEqualGUID(Iid, IID_IKind15Switch)) {
            *Object = static_cast<IKind15Switch *>(this);
        } else if (IsEqualGUID(Iid, IID_IKind17Control)) {
            *Object = static_cast<IKind17Control *>(this);
        } else if (IsEqualGUID(Iid, IID_IKind19Switch)) {
            *Object = static_cast<IKind19Switch *>(this);
        } else if (IsEqualGUID(Iid, IID_IParamNode)) {
            *Object = static_cast<IParamNode *>(this);
        } else if (IsEqualGUID(Iid, IID_INodeEnable)) {
            *Object = static_cast<INodeEnable *>(this);
        } else {
            // On refusal *Object stays NULL and no reference is added.
            return STATUS_NOT_SUPPORTED;
        }
        // Each successful query adds a reference, which the caller must release.
        AddRef();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_References; }
    STDMETHODIMP_(ULONG) Release() override
    {
        // After the count reaches zero the object is gone, so only the local count may be used.
        ULONG count = --m_References;
        if (count == 0) {
            delete this;
        }
        return count;
    }

    // ITopoEntity
    STDMETHODIMP_(ULONG) GetId() override { return m_Id; }
    STDMETHODIMP_(ULONG) GetKind() override { return m_Kind; }
    STDMETHODIMP_(ULONG) GetSourceCount() override { return ULONG(m_Sources.size()); }
    // *Count is the buffer's capacity on entry and the number copied on return. With 3 sources,
    // *Count 2 copies the first two and stays 2; *Count 5 copies three and becomes 3.
    STDMETHODIMP_(NTSTATUS) GetSourceIds(PULONG Count, PULONG SourceIds) override
    {
        *Count = std::min<ULONG>(*Count, ULONG(m_Sources.size()));
        std::copy(m_Sources.begin(), m_Sources.begin() + *Count, SourceIds);
        return STATUS_SUCCESS;
    }
    // These lifecycle calls and the Initialize overloads succeed without logging and cannot be
    // scripted to fail.
    STDMETHODIMP_(NTSTATUS) Restore() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Refresh() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Start() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Stop() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG, const ULONG *) override { return STATUS_SUCCESS; }

    // ILevelControl
    STDMETHODIMP_(NTSTATUS) GetLevel(ULONG Index, PLONG Level) override
    {
        // An index at or beyond Levels.size() is logged, answers STATUS_INVALID_PARAMETER and
        // leaves *Level unwritten.
        return Call("GetLevel", {Index}, Index < Levels.size(), [&] { *Level = Levels[Index]; });
    }
    STDMETHODIMP_(NTSTATUS) SetLevel(ULONG Index, LONG Level) override
    {
        // The level goes through ULONG only for the log. Call turns it back into LONG, so -655360
        // is logged as "SetLevel 1 -655360".
        return Call("SetLevel", {Index, ULONG(Level)}, Index < Levels.size(), [&] { Levels[Index] = Level; });
    }
    STDMETHODIMP_(NTSTATUS) GetRange(PLONG Max, PLONG Min, PLONG Res) override
    {
        return Call("GetRange", {}, true, [&] {
            *Max = Maximum;
            *Min = Minimum;
            *Res = Step;
        });
    }
    STDMETHODIMP_(NTSTATUS) GetChannelCount(PULONG Count) override
    {
        // A non-zero override wins. Otherwise kinds 2, 6, 7, 18 and 22 count Bools and every other
        // kind counts Levels, so kind 6 with the default Bools answers 2.
        ULONG channels = ChannelCountOverride ? ChannelCountOverride
                                              : ULONG(m_Kind == 2 || m_Kind == 6 || m_Kind == 7 || m_Kind == 18 ||
                                                              m_Kind == 22
                                                          ? Bools.size()
                                                          : Levels.size());
        return Call("GetChannelCount", {}, true, [&] { *Count = channels; });
    }
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG, ULONG, LONG, LONG, LONG) override { return STATUS_SUCCESS; }

    // IBoolControl
    STDMETHODIMP_(NTSTATUS) GetValue(ULONG Channel, PBYTE Out) override
    {
        return Call("GetValue", {Channel}, Channel < Bools.size(), [&] { *Out = Bools[Channel]; });
    }
    STDMETHODIMP_(NTSTATUS) SetValue(ULONG Channel, BYTE In) override
    {
        // Logged under the same name as the single-value SetValue; the two are told apart in Calls
        // only by their argument count, as in "SetValue 1 1" against "SetValue 3".
        return Call("SetValue", {Channel, In}, Channel < Bools.size(), [&] { Bools[Channel] = In; });
    }
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG, ULONG) override { return STATUS_SUCCESS; }

    // ISelector
    STDMETHODIMP_(NTSTATUS) GetSelection(PULONG Out) override
    {
        return Call("GetSelection", {}, true, [&] { *Out = Selection; });
    }
    STDMETHODIMP_(NTSTATUS) SetSelection(ULONG In) override
    {
        // Any selection is accepted; it is not checked against the number of sources.
        return Call("SetSelection", {In}, true, [&] { Selection = In; });
    }
    // Unlogged and unfailable; it answers the number of sources given at construction.
    STDMETHODIMP_(NTSTATUS) GetInputCount(PULONG Count) override
    {
        *Count = ULONG(m_Sources.size());
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) AddListener(PSELECTIONLISTENER) override { return STATUS_NOT_SUPPORTED; }

    // IOutputType (GetCurrent is shared with IDspSwitch, SetValue with kinds 15, 17 and 19)
    STDMETHODIMP_(NTSTATUS) GetCurrent(PULONG Out) override
    {
        return Call("GetCurrent", {}, true, [&] { *Out = Current; });
    }
    STDMETHODIMP_(NTSTATUS) GetValueCount(PULONG Count) override
    {
        return Call("GetValueCount", {}, true, [&] { *Count = ULONG(Values.size()); });
    }
    STDMETHODIMP_(NTSTATUS) GetValues(PULONG Out) override
    {
        // There is no size argument: the caller's buffer must hold GetValueCount entries.
        return Call("GetValues", {}, true, [&] { std::copy(Values.begin(), Values.end(), Out); });
    }
    STDMETHODIMP_(NTSTATUS) SetValue(ULONG In) override
    {
        return Call("SetValue", {In}, true, [&] {
            Value = In;
            Current = In;
        });
    }
    // Always reports no change, so ClearChanged has nothing to clear.
    STDMETHODIMP_(ULONG) GetChanged() override { return 0; }
    STDMETHODIMP_(VOID) ClearChanged() override {}
    STDMETHODIMP_(NTSTATUS) AddListener(PCONTROLMODE) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG, ULONG, const ULONG *) override { return STATUS_SUCCESS; }

    // IDspSwitch (GetNodeType and the parameters are shared with IParamNode)
    STDMETHODIMP_(NTSTATUS) GetNodeType(GUID *Out) override
    {
        return Call("GetNodeType", {}, true, [&] { *Out = NodeType; });
    }
    STDMETHODIMP_(NTSTATUS) SetOn(BOOLEAN In) override
    {
        return Call("SetOn", {In}, true, [&] { On = In; });
    }
    STDMETHODIMP_(NTSTATUS) GetOn(PBOOLEAN Out) override
    {
        return Call("GetOn", {}, true, [&] { *Out = On; });
    }
    STDMETHODIMP_(NTSTATUS) GetParams(ULONG Index, ULONG Count, PULONG Out) override
    {
        // InParams admits only windows wholly inside Params, so with four params Index 3 Count 2
        // is refused before any copy.
        return Call("GetParams", {Index, Count}, InParams(Index, Count),
                    [&] { std::copy(Params.begin() + Index, Params.begin() + Index + Count, Out); });
    }
    STDMETHODIMP_(NTSTATUS) SetParams(ULONG Index, ULONG Count, const ULONG *In) override
    {
        // The values are read from In and logged only when the window is in range. Writing 7 and 8
        // at index 1 logs "SetParams 1 2 7 8"; an out-of-range call logs only index and count.
        std::vector<ULONG> args = {Index, Count};
        if (InParams(Index, Count)) {
            args.insert(args.end(), In, In + Count);
        }
        return Call("SetParams", args, InParams(Index, Count),
                    [&] { std::copy(In, In + Count, Params.begin() + Index); });
    }
    STDMETHODIMP_(NTSTATUS) QueryParam(ULONG Index, PULONG Info1, PULONG Info2, PULONG Info3) override
    {
        return Call("QueryParam", {Index}, Index < Params.size(), [&] {
            *Info1 = ParamInfo[0];
            *Info2 = ParamInfo[1];
            *Info3 = ParamInfo[2];
        });
    }
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG) override { return STATUS_SUCCESS; }

    // ITerminal
    STDMETHODIMP_(NTSTATUS) GetCategory(PULONG Out) override
    {
        *Out = Category;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetCategoryCount(PULONG Count) override
    {
        *Count = 1;
        return STATUS_SUCCESS;
    }
    // Writes Category alone; this matches GetCategoryCount always answering 1, so a one-element
    // buffer suffices.
    STDMETHODIMP_(NTSTATUS) GetCategories(PULONG Out) override { return GetCategory(Out); }
    // Category selection is refused, so Category changes only through the field.
    STDMETHODIMP_(NTSTATUS) SelectCategory(ULONG) override { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(NTSTATUS) GetJackCount(PULONG Count, ULONG TypeIndex) override
    {
        // TypeIndex is only logged; every type index gets the same Jacks list.
        return Call("GetJackCount", {TypeIndex}, true, [&] { *Count = ULONG(Jacks.size()); });
    }
    STDMETHODIMP_(NTSTATUS) GetJackDescriptions(ULONG Size, PVOID Buffer, ULONG TypeIndex) override
    {
        // Copies at most Size bytes. With two records and Size equal to one record's size, only
        // the first record is copied; a Size that is not a multiple copies part of a record.
        size_t bytes = std::min<size_t>(Size, Jacks.size() * sizeof(JackDescriptionRecord));
        // A null buffer, a zero Size or an empty Jacks list answers STATUS_INVALID_PARAMETER
        // without copying.
        return Call("GetJackDescriptions", {Size, TypeIndex}, Buffer && Size && !Jacks.empty(),
                    [&] { memcpy(Buffer, Jacks.data(), bytes); });
    }
    STDMETHODIMP_(NTSTATUS) GetFeatureRecord(EngineInfo *Out) override
    {
        return Call("GetFeatureRecord", {}, true, [&] { *Out = Record; });
    }

    // IKind17Control (GetValue and SetValue are shared with kinds 15 and 19)
    STDMETHODIMP_(NTSTATUS) GetValue(PULONG Out) override
    {
        return Call("GetValue", {}, true, [&] { *Out = Value; });
    }
    // Does nothing but log, so a test can see that it was reached or make it fail.
    STDMETHODIMP_(NTSTATUS) Reserved() override { return Call("Reserved", {}, true, [] {}); }
    // Shares the "GetRange" failure key and log name with the level range method.
    STDMETHODIMP_(NTSTATUS) GetRange(PULONG Max, PULONG Min) override
    {
        return Call("GetRange", {}, true, [&] {
            *Max = RangeMaximum;
            *Min = RangeMinimum;
        });
    }

    // IParamNode
    STDMETHODIMP_(NTSTATUS) GetParamCount(PULONG Count) override
    {
        return Call("GetParamCount", {}, true, [&] { *Count = ULONG(Params.size()); });
    }

    // INodeEnable
    STDMETHODIMP_(NTSTATUS) GetEnable(PULONG Out) override
    {
        return Call("GetEnable", {}, true, [&] { *Out = Enable; });
    }
    STDMETHODIMP_(NTSTATUS) SetEnable(PULONG In) override
    {
        // *In is read for the log before Call runs, so In must be valid even when a failure is
        // scripted.
        return Call("SetEnable", {*In}, true, [&] { Enable = *In; });
    }

private:
    // Logs the call; answers its scripted failure, STATUS_INVALID_PARAMETER when the arguments
    // are out of range, or does the work.
    template <typename Work>
    NTSTATUS Call(const char *Name, const std::vector<ULONG> &Args, bool InRange, Work work)
    {
        std::string text = Name;
        for (ULONG arg : Args) {
            // Each argument is logged as a signed value, so a ULONG such as 4294967295 appears as
            // -1.
            text += " " + std::to_string(LONG(arg));
        }
        Calls.push_back(text);
        // The order is logging, then the scripted failure, then the range check, then the work, so
        // a failing call never changes the fields.
        auto failure = Failures.find(Name);
        if (failure != Failures.end()) {
            return failure->second;
        }
        if (!InRange) {
            return STATUS_INVALID_PARAMETER;
        }
        work();
        return STATUS_SUCCESS;
    }

    bool InParams(ULONG Index, ULONG Count) const
    {
        // Count is compared first so that Params.size() - Count cannot wrap. With four params,
        // Index 3 Count 1 passes (3 <= 3), and Index 4 Count 0 passes as an empty window.
        return Count <= Params.size() && Index <= Params.size() - Count;
    }

    ULONG m_Id;
    ULONG m_Kind;
    std::vector<ULONG> m_Sources;
    // The creator's reference; the first Release without an earlier AddRef or query deletes the
    // object.
    ULONG m_References = 1;
};
