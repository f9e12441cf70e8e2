//
// TopologyTables.h: the automation tables of the topology filter and of its nodes, one per kind
// of node. The mixer node has none.
//
#pragma once

#include <portcls.h>

extern const PCAUTOMATION_TABLE AutomationFilterTopology;
extern const PCAUTOMATION_TABLE AutomationVolume;
extern const PCAUTOMATION_TABLE AutomationTone;
extern const PCAUTOMATION_TABLE AutomationMute;
extern const PCAUTOMATION_TABLE AutomationAgc;
extern const PCAUTOMATION_TABLE AutomationLoudness;
extern const PCAUTOMATION_TABLE AutomationSelector;
extern const PCAUTOMATION_TABLE AutomationDevSpecific;
extern const PCAUTOMATION_TABLE AutomationSwitch;
extern const PCAUTOMATION_TABLE AutomationOutputType;
extern const PCAUTOMATION_TABLE AutomationParamNode;
extern const PCAUTOMATION_TABLE AutomationEffect;
