//
// TopologyTables.cpp: the automation tables of the topology filter and its nodes.
//
#include "ks/TopologyTables.h"
#include "ks/TopologyGuids.h"
#include "ks/TopologyHandlers.h"

#include <ksmedia.h>

// G, S and B are short names for the PortCls get, set and basic-support item flags, used in the
// tables below. An item's flags state which verbs it supports.
#define G   PCPROPERTY_ITEM_FLAG_GET
#define S   PCPROPERTY_ITEM_FLAG_SET
#define B   PCPROPERTY_ITEM_FLAG_BASICSUPPORT

//
// The one event of the nodes that report control changes.
//
static const PCEVENT_ITEM ControlChangeEvent[] = {
    {&KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
     KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_BASICSUPPORT, ControlChangeEventHandler},
};

// VERSION is get-only, and VersionHandler answers nothing but GET. The three pin properties also
// carry basic support, which GetPinTerminal answers before any GET. Both jack ids share
// JackHandler, which picks the answer by id.
static const PCPROPERTY_ITEM PropertiesFilterTopology[] = {
    {&KSPROPSETID_DriverPrivate, KSPROPERTY_DRIVERPRIVATE_VERSION, G, VersionHandler},
    {&KSPROPSETID_DriverPrivate, KSPROPERTY_DRIVERPRIVATE_JACKS, G | B, PrivateJackHandler},
    {&KSPROPSETID_PinFeatureRecord, KSPROPERTY_PINFEATURERECORD_ENGINE_INFO, G | B, PinFeatureRecordHandler},
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, G | B, JackHandler},
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, G | B, JackHandler},
};
// The filter's table has properties only and no events.
DEFINE_PCAUTOMATION_TABLE_PROP(AutomationFilterTopology, PropertiesFilterTopology);

// The private LEVEL_WITH_EVENT item is set-only, has no basic support, and shares LevelHandler
// with the volume level.
static const PCPROPERTY_ITEM PropertiesVolume[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, G | S | B, LevelHandler},
    {&KSPROPSETID_DriverPrivate, KSPROPERTY_DRIVERPRIVATE_LEVEL_WITH_EVENT, S, LevelHandler},
};
// Each table built with DEFINE_PCAUTOMATION_TABLE_PROP_EVENT adds the single control-change event,
// so clients can enable notification on that node.
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationVolume, PropertiesVolume, ControlChangeEvent);

// The three tone levels share LevelHandler, and so does the same private set-only item as the
// volume node.
static const PCPROPERTY_ITEM PropertiesTone[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_BASS, G | S | B, LevelHandler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MID, G | S | B, LevelHandler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_TREBLE, G | S | B, LevelHandler},
    {&KSPROPSETID_DriverPrivate, KSPROPERTY_DRIVERPRIVATE_LEVEL_WITH_EVENT, S, LevelHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationTone, PropertiesTone, ControlChangeEvent);

// Mute, AGC and loudness are boolean nodes. Each has one get/set/basic-support item on
// BoolHandler, plus the control-change event.
static const PCPROPERTY_ITEM PropertiesMute[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, G | S | B, BoolHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationMute, PropertiesMute, ControlChangeEvent);

static const PCPROPERTY_ITEM PropertiesAgc[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_AGC, G | S | B, BoolHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationAgc, PropertiesAgc, ControlChangeEvent);

static const PCPROPERTY_ITEM PropertiesLoudness[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_LOUDNESS, G | S | B, BoolHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationLoudness, PropertiesLoudness, ControlChangeEvent);

// The mux source item has get and set but no basic-support flag. Its table has no event.
static const PCPROPERTY_ITEM PropertiesSelector[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, G | S, MuxHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP(AutomationSelector, PropertiesSelector);

// A plain device-specific node has neither a node-class item nor an event.
static const PCPROPERTY_ITEM PropertiesDevSpecific[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, G | S | B, DevSpecificHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP(AutomationDevSpecific, PropertiesDevSpecific);

// A switch adds the node-class query to the device-specific item and reports control changes.
static const PCPROPERTY_ITEM PropertiesSwitch[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, G | S | B, DevSpecificHandler},
    {&KSPROPSETID_NodeClass, KSPROPERTY_NODECLASS_CLASS, G, NodeClassHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationSwitch, PropertiesSwitch, ControlChangeEvent);

// Here the device-specific item is set and basic support only, with no get. The output-type values
// and current type are get-only and also go to DevSpecificHandler.
static const PCPROPERTY_ITEM PropertiesOutputType[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, S | B, DevSpecificHandler},
    {&KSPROPSETID_NodeClass, KSPROPERTY_NODECLASS_CLASS, G, NodeClassHandler},
    {&KSPROPSETID_OutputType, KSPROPERTY_OUTPUTTYPE_VALUES, G, DevSpecificHandler},
    {&KSPROPSETID_OutputType, KSPROPERTY_OUTPUTTYPE_CURRENT, G, DevSpecificHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationOutputType, PropertiesOutputType, ControlChangeEvent);

// The parameter node's set of parameters is a separate set-only item, while its reads are
// get-only. The table has no event.
static const PCPROPERTY_ITEM PropertiesParamNode[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, S | B, DevSpecificHandler},
    {&KSPROPSETID_NodeClass, KSPROPERTY_NODECLASS_CLASS, G, NodeClassHandler},
    {&KSPROPSETID_ParamNode, KSPROPERTY_PARAMNODE_TYPE, G, DevSpecificHandler},
    {&KSPROPSETID_ParamNode, KSPROPERTY_PARAMNODE_PARAM_COUNT, G, DevSpecificHandler},
    {&KSPROPSETID_ParamNode, KSPROPERTY_PARAMNODE_SET_PARAMS, S, DevSpecificHandler},
    {&KSPROPSETID_ParamNode, KSPROPERTY_PARAMNODE_PARAMS, G, DevSpecificHandler},
    {&KSPROPSETID_ParamNode, KSPROPERTY_PARAMNODE_PARAM_QUERY, G, DevSpecificHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP(AutomationParamNode, PropertiesParamNode);

// Effect parameters are read and written through one get/set item. Node enable is also get/set,
// and the table carries the control-change event.
static const PCPROPERTY_ITEM PropertiesEffect[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, G | S | B, DevSpecificHandler},
    {&KSPROPSETID_NodeClass, KSPROPERTY_NODECLASS_CLASS, G, NodeClassHandler},
    {&KSPROPSETID_EffectNode, KSPROPERTY_EFFECTNODE_TYPE, G, DevSpecificHandler},
    {&KSPROPSETID_EffectNode, KSPROPERTY_EFFECTNODE_PARAM_COUNT, G, DevSpecificHandler},
    {&KSPROPSETID_EffectNode, KSPROPERTY_EFFECTNODE_PARAM_QUERY, G, DevSpecificHandler},
    {&KSPROPSETID_EffectNode, KSPROPERTY_EFFECTNODE_PARAMS, G | S, DevSpecificHandler},
    {&KSPROPSETID_NodeEnable, KSPROPERTY_NODEENABLE_ENABLE, G | S, DevSpecificHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationEffect, PropertiesEffect, ControlChangeEvent);
