//
// FakeUnit.cpp
//
#include "support/FakeUnit.h"

#include "util/PoolTag.h"

#include <algorithm>
#include <cstring>

// Tag for the pool allocation made in Create.
#define FAKE_UNIT_TAG POOL_TAG('T', 'F', 'U', 'n')

// The unit gets one reference, then its entity base receives the source IDs. For example, sources
// {3, 5} give a source count of 2, and an empty vector gives a count of 0.
FakeUnit *FakeUnit::Create(ULONG id, const std::vector<ULONG> &sources, UCHAR subtype)
{
    FakeUnit *unit = new (NonPagedPoolNx, FAKE_UNIT_TAG) FakeUnit(nullptr, id, subtype);
    if (unit) {
        unit->AddRef();
        unit->CTopoEntity::Initialize(ULONG(sources.size()), sources.data());
    }
    return unit;
}

STDMETHODIMP_(NTSTATUS) FakeUnit::NonDelegatingQueryInterface(REFIID iid, PVOID *object)
{
    // Each of these five interfaces is answered by the fake whatever its subtype, with one
    // reference added. Any other IID goes to CUacUnit, which returns without this AddRef.
    if (IsEqualGUID(iid, IID_IUacBoolControl)) {
        *object = PVOID(static_cast<IUacBoolControl *>(this));
    } else if (IsEqualGUID(iid, IID_IUacLevelControl)) {
        *object = PVOID(static_cast<IUacLevelControl *>(this));
    } else if (IsEqualGUID(iid, IID_ISelector)) {
        *object = PVOID(static_cast<ISelector *>(this));
    } else if (IsEqualGUID(iid, IID_ITerminal)) {
        *object = PVOID(static_cast<ITerminal *>(this));
    } else if (IsEqualGUID(iid, IID_IClock)) {
        *object = PVOID(static_cast<IClock *>(this));
    } else {
        return CUacUnit::NonDelegatingQueryInterface(iid, object);
    }
    AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS FakeUnit::BuildNodes(CAudioHal *audioFunction)
{
    // BeginNodes runs first. The nodes are then built in list order, and the first failure,
    // including one from BeginNodes, stops the loop and is returned.
    NTSTATUS status = BeginNodes(audioFunction);
    for (const NodeToBuild &node : nodesToBuild) {
        if (!NT_SUCCESS(status)) {
            break;
        }
        status = BuildNode(audioFunction, node.make, node.bind, node.context, node.required);
    }
    return status;
}

NTSTATUS FakeUnit::Enter(const std::string &name, const std::vector<LONG> &arguments)
{
    // The call is recorded as the name followed by its arguments, for example "SetCur 2 0 5".
    std::string call = name;
    for (LONG argument : arguments) {
        call += " " + std::to_string(argument);
    }
    calls.push_back(call);
    if (onCall) {
        // onCall gets only the bare name and runs before any failure is applied.
        onCall(name);
    }
    for (const auto &[key, status] : failures) {
        // A key matches the whole call or a leading part ending at a space. "SetCur 2" matches
        // "SetCur 2 0 5" but not "SetCur 21 0". The first match in iteration order decides the
        // status.
        if (call == key || call.rfind(key + " ", 0) == 0) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// Each selector maps to one cell per channel. A missing selector or a channel past the end gives
// STATUS_INVALID_PARAMETER. The pointer refers into the table, so a setter writes in place.
template <class T> static NTSTATUS Lookup(std::map<ULONG, std::vector<T>> &table, ULONG selector, ULONG channel,
                                          T **value)
{
    auto found = table.find(selector);
    if (found == table.end() || channel >= found->second.size()) {
        return STATUS_INVALID_PARAMETER;
    }
    *value = &found->second[channel];
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) FakeUnit::GetCur(ULONG selector, ULONG channel, PBYTE value)
{
    // This boolean GetCur and the level GetCur record the same name, so one failure key affects
    // both.
    NTSTATUS status = Enter("GetCur", {LONG(selector), LONG(channel)});
    BYTE *cell = nullptr;
    if (NT_SUCCESS(status)) {
        status = Lookup(bools, selector, channel, &cell);
    }
    if (NT_SUCCESS(status)) {
        *value = *cell;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) FakeUnit::SetCur(ULONG selector, ULONG channel, BYTE value)
{
    // The value is recorded as the third argument, so a failure key can single out one value
    // written.
    NTSTATUS status = Enter("SetCur", {LONG(selector), LONG(channel), LONG(value)});
    BYTE *cell = nullptr;
    if (NT_SUCCESS(status)) {
        status = Lookup(bools, selector, channel, &cell);
    }
    if (NT_SUCCESS(status)) {
        *cell = value;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) FakeUnit::GetChannelCount(ULONG selector, PULONG count)
{
    NTSTATUS status = Enter("GetChannelCount", {LONG(selector)});
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Bools are checked first, so a selector present in both tables reports the bools channel
    // count.
    if (bools.count(selector)) {
        *count = ULONG(bools[selector].size());
    } else if (levels.count(selector)) {
        *count = ULONG(levels[selector].size());
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) FakeUnit::GetCur(ULONG selector, ULONG channel, PLONG value)
{
    NTSTATUS status = Enter("GetCur", {LONG(selector), LONG(channel)});
    LONG *cell = nullptr;
    if (NT_SUCCESS(status)) {
        status = Lookup(levels, selector, channel, &cell);
    }
    if (NT_SUCCESS(status)) {
        *value = *cell;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) FakeUnit::SetCur(ULONG selector, ULONG channel, LONG value)
{
    NTSTATUS status = Enter("SetCur", {LONG(selector), LONG(channel), value});
    LONG *cell = nullptr;
    if (NT_SUCCESS(status)) {
        status = Lookup(levels, selector, channel, &cell);
    }
    if (NT_SUCCESS(status)) {
        *cell = value;
    }
    return status;
}

// The three entries of ranges[selector] are maximum, minimum and resolution, in that order.
STDMETHODIMP_(NTSTATUS) FakeUnit::GetRange(ULONG selector, PLONG maximum, PLONG minimum, PLONG resolution)
{
    NTSTATUS status = Enter("GetRange", {LONG(selector)});
    if (NT_SUCCESS(status) && !ranges.count(selector)) {
        status = STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(status)) {
        *maximum = ranges[selector][0];
        *minimum = ranges[selector][1];
        *resolution = ranges[selector][2];
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) FakeUnit::GetSelection(PULONG value)
{
    NTSTATUS status = Enter("GetSelection");
    if (NT_SUCCESS(status)) {
        *value = selection;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) FakeUnit::SetSelection(ULONG value)
{
    // The selection is stored as given, with no check against inputCount.
    NTSTATUS status = Enter("SetSelection", {LONG(value)});
    if (NT_SUCCESS(status)) {
        selection = value;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) FakeUnit::GetInputCount(PULONG count)
{
    NTSTATUS status = Enter("GetInputCount");
    if (NT_SUCCESS(status)) {
        *count = inputCount;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) FakeUnit::AddListener(PSELECTIONLISTENER)
{
    return Enter("AddListener");
}

STDMETHODIMP_(NTSTATUS) FakeUnit::GetCategory(PULONG value)
{
    NTSTATUS status = Enter("GetCategory");
    if (NT_SUCCESS(status)) {
        *value = category;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) FakeUnit::GetCategoryCount(PULONG count)
{
    NTSTATUS status = Enter("GetCategoryCount");
    if (NT_SUCCESS(status)) {
        *count = ULONG(categories.size());
    }
    return status;
}

// Every category is copied without a size argument, so the caller's buffer must hold
// GetCategoryCount entries.
STDMETHODIMP_(NTSTATUS) FakeUnit::GetCategories(PULONG values)
{
    NTSTATUS status = Enter("GetCategories");
    if (NT_SUCCESS(status) && !categories.empty()) {
        std::memcpy(values, categories.data(), categories.size() * sizeof(ULONG));
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) FakeUnit::SelectCategory(ULONG value)
{
    NTSTATUS status = Enter("SelectCategory", {LONG(value)});
    if (NT_SUCCESS(status)) {
        category = value;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) FakeUnit::GetJackCount(PULONG count, ULONG typeIndex)
{
    NTSTATUS status = Enter("GetJackCount", {LONG(typeIndex)});
    // An unknown type index gives a count of 0 and still succeeds.
    if (NT_SUCCESS(status)) {
        *count = jacks.count(typeIndex) ? ULONG(jacks[typeIndex].size()) : 0;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) FakeUnit::GetJackDescriptions(ULONG size, PVOID buffer, ULONG typeIndex)
{
    NTSTATUS status = Enter("GetJackDescriptions", {LONG(size), LONG(typeIndex)});
    if (NT_SUCCESS(status) && jacks.count(typeIndex)) {
        // The copy is capped at the caller's size. An unknown type index succeeds and leaves the
        // buffer untouched.
        size_t bytes = std::min<size_t>(size, jacks[typeIndex].size() * sizeof(JackDescriptionRecord));
        std::memcpy(buffer, jacks[typeIndex].data(), bytes);
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) FakeUnit::GetFeatureRecord(EngineInfo *record)
{
    NTSTATUS status = Enter("GetFeatureRecord");
    if (NT_SUCCESS(status)) {
        *record = featureRecord;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) FakeUnit::GetRates(PULONG count, PULONG values)
{
    // *count is the buffer capacity on entry and the number copied on return. For example,
    // capacity 2 with 5 rates copies 2. The capacity is also recorded as the argument.
    NTSTATUS status = Enter("GetRates", {LONG(*count)});
    if (NT_SUCCESS(status)) {
        *count = std::min<ULONG>(*count, ULONG(rates.size()));
        std::memcpy(values, rates.data(), *count * sizeof(ULONG));
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) FakeUnit::GetRateCount(PULONG count)
{
    NTSTATUS status = Enter("GetRateCount");
    if (NT_SUCCESS(status)) {
        *count = ULONG(rates.size());
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) FakeUnit::SetRate(ULONG value)
{
    // The rate is stored as given, with no check against the rates list.
    NTSTATUS status = Enter("SetRate", {LONG(value)});
    if (NT_SUCCESS(status)) {
        rate = value;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) FakeUnit::GetRate(PULONG value)
{
    NTSTATUS status = Enter("GetRate");
    if (NT_SUCCESS(status)) {
        *value = rate;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) FakeUnit::IsClockValid(PBOOLEAN valid)
{
    // Returns the test's clockValid field as is once Enter succeeds.
    NTSTATUS status = Enter("IsClockValid");
    if (NT_SUCCESS(status)) {
        *valid = clockValid;
    }
    return status;
}
