//
// TopologyGraph: an entity graph for the topology tests, built from the model's entity classes
// and, for kinds no class produces, from scripted entities. The graph holds one reference on
// every entity; AddTo hands them to an audio function (which takes its own) in creation order.
//
#pragma once

#include "model/AudioHal.h"
#include "model/ITopoEntity.h"
#include "support/ScriptedEntity.h"

#include <vector>

class TopologyGraph
{
public:
    TopologyGraph() = default;
    ~TopologyGraph();
    TopologyGraph(const TopologyGraph &) = delete;
    TopologyGraph &operator=(const TopologyGraph &) = delete;

    // Terminals of one category (a TerminalCategory).
    ITopoEntity *InputTerminal(ULONG Id, ULONG Category);
    ITopoEntity *OutputTerminal(ULONG Id, ULONG Source, ULONG Category);
    // The model's class of a one-source control kind: mute, volume, AGC, loudness, gain pad,
    // bass, mid, treble, output type, vendor switch (18), soft switch (22). Two channels.
    ITopoEntity *Control(ULONG Id, ULONG Kind, ULONG Source);
    ITopoEntity *Selector(ULONG Id, const std::vector<ULONG> &Sources);
    ITopoEntity *Mixer(ULONG Id, const std::vector<ULONG> &Sources);
    ITopoEntity *Clock(ULONG Id);
    // A DSP switch whose node type is NodeType.
    ITopoEntity *DspSwitch(ULONG Id, ULONG Source, const GUID &NodeType);
    ScriptedEntity *Scripted(ULONG Id, ULONG Kind, const std::vector<ULONG> &Sources,
                             ScriptedEntity::Script Script = {});

    // An entity the test made; the graph takes over its one reference.
    template <class T> T *Adopt(T *Entity)
    {
        Keep(Entity);
        return Entity;
    }

    // Every entity into the function's list, in creation order.
    NTSTATUS AddTo(CAudioHal *Function) const;

    const std::vector<ITopoEntity *> &Entities() const { return m_Entities; }

private:
    ITopoEntity *Keep(ITopoEntity *Entity);

    std::vector<ITopoEntity *> m_Entities;
};
