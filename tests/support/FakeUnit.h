//
// FakeUnit: a unit that answers every unit interface from tables, for tests of the control nodes.
//
// It is a CUacUnit (class 1.0, of the subtype given), so that it can also be initialised from a
// descriptor and build the nodes a test lists into an audio function. It answers IUacBoolControl and IUacLevelControl (values per control selector and channel
// index, ranges, channel counts), ISelector, ITerminal (categories, current category, jacks per
// type index, feature record), IClock (rates, validity) and ITopoEntity (its sources). Any call
// can be made to fail by its name; every call is logged. Sets change the tables.
//
#pragma once

#include "usb/units/UacUnit.h"
#include "model/ISelector.h"
#include "model/ITerminal.h"
#include "model/IClock.h"
#include "model/JackDescriptionRecord.h"
#include "usb/units/UacUnitInterfaces.h"

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

class FakeUnit : public IUacBoolControl,
                 public IUacLevelControl,
                 public ISelector,
                 public ITerminal,
                 public IClock,
                 public CUacUnit
{
public:
    DECLARE_STD_UNKNOWN();

    // A fake from pool with one reference, which the caller releases; sources: the unit's inputs
    // until a descriptor gives them.
    static FakeUnit *Create(ULONG id = 1, const std::vector<ULONG> &sources = {}, UCHAR subtype = 6);

    FakeUnit(PUNKNOWN outer, ULONG id, UCHAR subtype) : CUacUnit(outer, id, UAC_VERSION_1, subtype, UAC1_OBJECT_TAG) {}

    // One node BuildNodes makes, with CUacUnit::BuildNode.
    struct NodeToBuild {
        PFN_NEW_UNIT_NODE make;
        PFN_BIND_UNIT_NODE bind;
        PVOID context;
        bool required;
    };
    std::vector<NodeToBuild> nodesToBuild;
    NTSTATUS BuildNodes(CAudioHal *audioFunction) override;

    // IUacBoolControl, IUacLevelControl
    STDMETHODIMP_(NTSTATUS) GetCur(ULONG selector, ULONG channel, PBYTE value) override;
    STDMETHODIMP_(NTSTATUS) SetCur(ULONG selector, ULONG channel, BYTE value) override;
    STDMETHODIMP_(NTSTATUS) GetChannelCount(ULONG selector, PULONG count) override;
    STDMETHODIMP_(NTSTATUS) GetCur(ULONG selector, ULONG channel, PLONG value) override;
    STDMETHODIMP_(NTSTATUS) SetCur(ULONG selector, ULONG channel, LONG value) override;
    STDMETHODIMP_(NTSTATUS) GetRange(ULONG selector, PLONG maximum, PLONG minimum, PLONG resolution) override;

    // ISelector
    STDMETHODIMP_(NTSTATUS) GetSelection(PULONG selection) override;
    STDMETHODIMP_(NTSTATUS) SetSelection(ULONG selection) override;
    STDMETHODIMP_(NTSTATUS) GetInputCount(PULONG count) override;
    STDMETHODIMP_(NTSTATUS) AddListener(PSELECTIONLISTENER listener) override;

    // ITerminal
    STDMETHODIMP_(NTSTATUS) GetCategory(PULONG category) override;
    STDMETHODIMP_(NTSTATUS) GetCategoryCount(PULONG count) override;
    STDMETHODIMP_(NTSTATUS) GetCategories(PULONG categories) override;
    STDMETHODIMP_(NTSTATUS) SelectCategory(ULONG category) override;
    STDMETHODIMP_(NTSTATUS) GetJackCount(PULONG count, ULONG typeIndex) override;
    STDMETHODIMP_(NTSTATUS) GetJackDescriptions(ULONG size, PVOID buffer, ULONG typeIndex) override;
    STDMETHODIMP_(NTSTATUS) GetFeatureRecord(EngineInfo *record) override;

    // IClock
    STDMETHODIMP_(NTSTATUS) GetRates(PULONG count, PULONG rates) override;
    STDMETHODIMP_(NTSTATUS) GetRateCount(PULONG count) override;
    STDMETHODIMP_(NTSTATUS) SetRate(ULONG rate) override;
    STDMETHODIMP_(NTSTATUS) GetRate(PULONG rate) override;
    STDMETHODIMP_(NTSTATUS) IsClockValid(PBOOLEAN valid) override;

    // The tables. A control's channel count is the size of its value list.
    std::map<ULONG, std::vector<BYTE>> bools;                   // by control selector
    std::map<ULONG, std::vector<LONG>> levels;                  // by control selector
    std::map<ULONG, std::array<LONG, 3>> ranges;                // maximum, minimum, resolution
    ULONG inputCount = 0;
    ULONG selection = 1;
    std::vector<ULONG> categories;
    ULONG category = 0;
    std::map<ULONG, std::vector<JackDescriptionRecord>> jacks;  // by type index
    EngineInfo featureRecord = {};
    std::vector<ULONG> rates;
    ULONG rate = 0;
    BOOLEAN clockValid = TRUE;

    // A call named here ("GetCur", "GetRange", "GetCategory", ...) answers this status; a name
    // with leading arguments ("SetCur 12 1") fails only the calls that begin with them.
    std::map<std::string, NTSTATUS> failures;
    // Every call, as "GetCur 2 1" (name and arguments).
    std::vector<std::string> calls;
    // Runs inside every call once it is logged, with the call's name: a test stages there what
    // another thread does while the caller is inside the unit.
    std::function<void(const std::string &name)> onCall;

private:
    // Logs the call; the failure status when the test set one, else STATUS_SUCCESS.
    NTSTATUS Enter(const std::string &name, const std::vector<LONG> &arguments = {});
};
