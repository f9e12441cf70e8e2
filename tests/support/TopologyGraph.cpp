//
// TopologyGraph: entity graphs for the topology tests.
//
#include "support/TopologyGraph.h"

#include "model/BoolControl.h"
#include "model/ClockEntity.h"
#include "model/DspSwitchEntity.h"
#include "model/EntityKind.h"
#include "model/LevelControl.h"
#include "model/MixerEntity.h"
#include "model/OutputTypeEntity.h"
#include "model/SelectorEntity.h"
#include "model/TerminalEntity.h"
#include "util/PoolTag.h"

#include <gtest/gtest.h>

namespace {

// Pool tag for the model entities this file allocates.
const ULONG kGraphTag = POOL_TAG('T', 'G', 'r', 'f');

// A model entity from pool with one reference, as its builders make it.
template <class T> T *Make(ULONG Id)
{
    // Allocated from non-paged pool with the graph's tag; the reference taken below is the one
    // Keep stores and the destructor releases.
    T *entity = new (NonPagedPoolNx, kGraphTag) T(nullptr, Id);
    EXPECT_NE(entity, nullptr);
    entity->AddRef();
    return entity;
}

// A DSP switch that reports a node type of the test's choice.
class CNamedDspSwitch : public CDspSwitchEntity
{
public:
    CNamedDspSwitch(PUNKNOWN Outer, ULONG Id) : CDspSwitchEntity(Outer, Id) {}
    // DspSwitch calls this after Initialize, so the chosen type is the last one written.
    void Name(const GUID &NodeType) { m_NodeType = NodeType; }
};

} // namespace

TopologyGraph::~TopologyGraph()
{
    // Releases the one reference Keep took for each entity; a ScriptedEntity deletes itself there.
    for (ITopoEntity *entity : m_Entities) {
        entity->Release();
    }
}

ITopoEntity *TopologyGraph::Keep(ITopoEntity *Entity)
{
    // Takes over the caller's reference; insertion order is the order AddTo adds entities in.
    m_Entities.push_back(Entity);
    return Entity;
}

ITopoEntity *TopologyGraph::InputTerminal(ULONG Id, ULONG Category)
{
    auto *terminal = Make<CInputTerminalEntity>(Id);
    // An input terminal with a single category.
    EXPECT_EQ(terminal->Initialize(1, &Category, 0, NULL), STATUS_SUCCESS);
    // The cast goes through CTopoEntity to reach its ITopoEntity.
    return Keep(static_cast<ITopoEntity *>(static_cast<CTopoEntity *>(terminal)));
}

ITopoEntity *TopologyGraph::OutputTerminal(ULONG Id, ULONG Source, ULONG Category)
{
    auto *terminal = Make<COutputTerminalEntity>(Id);
    // An output terminal fed by Source, with a single category.
    EXPECT_EQ(terminal->Initialize(Source, 1, &Category, 0, NULL), STATUS_SUCCESS);
    return Keep(static_cast<ITopoEntity *>(static_cast<CTopoEntity *>(terminal)));
}

ITopoEntity *TopologyGraph::Control(ULONG Id, ULONG Kind, ULONG Source)
{
    CLevelControl *level = NULL;
    CBoolControl *boolean = NULL;
    // Each kind picks a level class or a boolean class; the output type is built and kept inside
    // its case.
    switch (Kind) {
    case EntityKindVolume: level = Make<CVolumeControl>(Id); break;
    case EntityKindGainPad: level = Make<CGainPadControl>(Id); break;
    case EntityKindBass: level = Make<CBassControl>(Id); break;
    case EntityKindMid: level = Make<CMidControl>(Id); break;
    case EntityKindTreble: level = Make<CTrebleControl>(Id); break;
    case EntityKindMute: boolean = Make<CMuteControl>(Id); break;
    case EntityKindAgc: boolean = Make<CAgcControl>(Id); break;
    case EntityKindLoudness: boolean = Make<CLoudnessControl>(Id); break;
    case EntityKindVendorSwitch: boolean = Make<CVendorSwitchControl>(Id); break;
    case EntityKindSoftSwitch: boolean = Make<CSoftSwitchControl>(Id); break;
    case EntityKindOutputType: {
        auto *outputType = Make<COutputTypeEntity>(Id);
        const ULONG values[] = {1, 2};
        EXPECT_EQ(outputType->Initialize(Source, 2, values), STATUS_SUCCESS);
        return Keep(static_cast<ITopoEntity *>(static_cast<CTopoEntity *>(outputType)));
    }
    default:
        // An unknown kind records a test failure and returns NULL without keeping anything.
        ADD_FAILURE() << "no model class for kind " << Kind;
        return NULL;
    }
    // Exactly one of level and boolean is set here, since every other case has returned.
    if (level) {
        EXPECT_EQ(level->Initialize(Source, 2, 0, -96 * 65536, 65536), STATUS_SUCCESS);
        return Keep(static_cast<ITopoEntity *>(static_cast<CTopoEntity *>(level)));
    }
    // boolean is set here, since no level kind reached this line.
    EXPECT_EQ(boolean->Initialize(Source, 2), STATUS_SUCCESS);
    return Keep(static_cast<ITopoEntity *>(static_cast<CTopoEntity *>(boolean)));
}

ITopoEntity *TopologyGraph::Selector(ULONG Id, const std::vector<ULONG> &Sources)
{
    auto *selector = Make<CSelectorEntity>(Id);
    EXPECT_EQ(selector->Initialize(ULONG(Sources.size()), Sources.data()), STATUS_SUCCESS);
    return Keep(static_cast<ITopoEntity *>(static_cast<CTopoEntity *>(selector)));
}

ITopoEntity *TopologyGraph::Mixer(ULONG Id, const std::vector<ULONG> &Sources)
{
    auto *mixer = Make<CMixerEntity>(Id);
    EXPECT_EQ(mixer->Initialize(ULONG(Sources.size()), Sources.data()), STATUS_SUCCESS);
    return Keep(static_cast<ITopoEntity *>(static_cast<CTopoEntity *>(mixer)));
}

ITopoEntity *TopologyGraph::Clock(ULONG Id)
{
    auto *clock = Make<CClockEntity>(Id);
    // The clock is initialized with one rate, 48000.
    const ULONG rate = 48000;
    EXPECT_EQ(clock->Initialize(1, &rate), STATUS_SUCCESS);
    return Keep(static_cast<ITopoEntity *>(static_cast<CTopoEntity *>(clock)));
}

ITopoEntity *TopologyGraph::DspSwitch(ULONG Id, ULONG Source, const GUID &NodeType)
{
    auto *dspSwitch = Make<CNamedDspSwitch>(Id);
    EXPECT_EQ(dspSwitch->Initialize(Source), STATUS_SUCCESS);
    dspSwitch->Name(NodeType);
    return Keep(static_cast<ITopoEntity *>(static_cast<CTopoEntity *>(dspSwitch)));
}

ScriptedEntity *TopologyGraph::Scripted(ULONG Id, ULONG Kind, const std::vector<ULONG> &Sources,
                                        ScriptedEntity::Script Script)
{
    // The constructor's one reference is the one Keep takes; the concrete pointer is returned so
    // tests can read References or change nothing else.
    auto *entity = new ScriptedEntity(Id, Kind, Sources, Script);
    Keep(entity);
    return entity;
}

NTSTATUS TopologyGraph::AddTo(CAudioHal *Function) const
{
    for (ITopoEntity *entity : m_Entities) {
        // Entities go in the order they were kept; the first failure stops the loop and is
        // returned, leaving the earlier entities added. An empty graph returns STATUS_SUCCESS.
        NTSTATUS status = Function->AddEntity(entity);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}
