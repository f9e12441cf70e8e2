//
// AudioControlView.cpp: what the class 1.0 AudioControl and AudioStreaming parses built, read from
// the audio function while the device is still there: each unit with its nodes, each terminal's
// categories and jacks, and each stream engine with its path and formats.
//
#include "tools/AudioControlView.h"

#include "config/BuildConfig.h"
#include "model/IBoolControl.h"
#include "model/ILevelControl.h"
#include "model/ITerminal.h"
#include "model/JackDescriptionRecord.h"
#include "model/TerminalCategory.h"
#include "model/IClock.h"
#include "usb/function/Uac2AudioFunction.h"
#include "usb/units/UacUnitInterfaces.h"
#include "usb/stream/UsbAudioStream.h"
#include "usb/units/UacUnit.h"
#include "usb/units/ChannelSwapProcessor.h"
#include "usb/units/HeadsetStateProcessor.h"

#include <ksmedia.h>
#include <usbaudio.h>
#include <portcls.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <set>

#include <optional>
#include <string>
#include <vector>

namespace usbaudio_sim {

namespace audio_control_detail {

// Builds one node's line from its id, kind and source ids. A node that answers as an on/off or
// level control also gives its channel count; for any other node the count stays empty.
inline NodeLine ReadNode(ITopoEntity *node)
{
    NodeLine line;
    line.id = node->GetId();
    line.kind = node->GetKind();
    // The source count sizes the buffer first. If fetching the ids then fails, the line keeps no
    // sources rather than a vector of zeros; a count of 0 skips the fetch.
    ULONG count = node->GetSourceCount();
    line.sources.resize(count);
    if (count && !NT_SUCCESS(node->GetSourceIds(&count, line.sources.data()))) {
        line.sources.clear();
    }
    IBoolControl *onOff = nullptr;
    ILevelControl *level = nullptr;
    ULONG channels = 0;
    // The on/off interface is tried first, so a node answering both reports the on/off control's
    // channel count. Each interface obtained is released before the line is returned.
    if (NT_SUCCESS(node->QueryInterface(IID_IBoolControl, (PVOID *)&onOff))) {
        if (NT_SUCCESS(onOff->GetChannelCount(&channels))) {
            line.channels = channels;
        }
        onOff->Release();
    } else if (NT_SUCCESS(node->QueryInterface(IID_ILevelControl, (PVOID *)&level))) {
        if (NT_SUCCESS(level->GetChannelCount(&channels))) {
            line.channels = channels;
        }
        level->Release();
    }
    return line;
}

// Empty when the entity is no terminal. Otherwise reads its current category, its list of
// categories and, for each category index, its jack records, so jacks has one entry per category,
// possibly empty.
inline std::optional<TerminalLine> ReadTerminal(ITopoEntity *unit)
{
    ITerminal *terminal = nullptr;
    if (!NT_SUCCESS(unit->QueryInterface(IID_ITerminal, (PVOID *)&terminal))) {
        return std::nullopt;
    }
    TerminalLine line;
    ULONG count = 0;
    terminal->GetCategory(&line.current);
    // A failed count or one above 16 leaves the category list empty, and then no jacks are read
    // either.
    if (NT_SUCCESS(terminal->GetCategoryCount(&count)) && count > 0 && count <= 16) {
        line.categories.resize(count);
        terminal->GetCategories(line.categories.data());
    }
    for (ULONG type = 0; type < line.categories.size(); type++) {
        std::vector<JackDescriptionRecord> jacks;
        ULONG jackCount = 0;
        // Jack counts from 1 to 255 are read; a count of 0, of 256 or more, or a failed count
        // gives an empty entry for that type. The size passed is in bytes, e.g. 2 jacks times the
        // record size.
        if (NT_SUCCESS(terminal->GetJackCount(&jackCount, type)) && jackCount > 0 && jackCount < 256) {
            jacks.resize(jackCount);
            if (!NT_SUCCESS(terminal->GetJackDescriptions(ULONG(jackCount * sizeof(JackDescriptionRecord)),
                                                          jacks.data(), type))) {
                // The records still say what the jacks are; presence is what failed.
            }
        }
        line.jacks.push_back(jacks);
    }
    terminal->Release();
    return line;
}

// Words for the unit subtypes of the report; any other subtype reads as "unit".
inline const char *SubtypeName(ULONG subtype)
{
    switch (subtype) {
    case UacUnitKindInputTerminal: return "input terminal";
    case UacUnitKindOutputTerminal: return "output terminal";
    case UacUnitKindMixer: return "mixer unit";
    case UacUnitKindSelector: return "selector unit";
    case UacUnitKindFeature: return "feature unit";
    case UacUnitKindExtension: return "extension unit";
    case UacUnitKindClockSource: return "clock source";
    default: return "unit";
    }
}

// Words for node kinds by number; a kind not listed prints "?".
inline const char *NodeKindName(ULONG kind)
{
    switch (kind) {
    case 0: return "input terminal";
    case 1: return "output terminal";
    case 2: return "mute";
    case 3: return "volume";
    case 4: return "selector";
    case 5: return "mixer";
    case 6: return "automatic gain";
    case 7: return "loudness";
    case 8: return "gain pad";
    case 9: return "bass";
    case 10: return "mid";
    case 11: return "treble";
    case 12: return "clock";
    case 13: return "output type";
    case 18: return "vendor switch";
    case 22: return "software switch";
    case 23: return "effect switch";
    default: return "?";
    }
}

// Puts the number before the category's text, narrowing each wide character to one byte. With no
// text only the number is printed, e.g. "5".
inline std::string CategoryName(ULONG category)
{
    PCWSTR text = TerminalCategoryText(category);
    std::string name;
    for (; text && *text; text++) {
        name.push_back(char(*text));
    }
    return std::to_string(category) + (name.empty() ? "" : " " + name);
}

// Six upper-case hex digits, zero-padded: 0x1F becomes "00001F".
inline std::string Hex6(ULONG value)
{
    char text[16];
    snprintf(text, sizeof(text), "%06lX", (unsigned long)value);
    return text;
}

// The stream's format records, each with its alternate setting.
struct StreamPeek : public CUsbAudioStream {
    // The peek types add no data of their own; casting a stream to one only gives access to the
    // stream class's protected members.
    static ULONG InterfaceNumber(CUsbAudioStream *s) { return static_cast<StreamPeek *>(s)->m_InterfaceNumber; }
    // The clock node a class 2.0 stream sets its rate on.
    static ULONG ClockNode(CUsbAudioStream *s)
    {
        // Class 2.0 render and capture streams each keep their own clock entity id, so a local
        // derived type per class reads it, and IsCapture chooses which one applies.
        struct Render : public CUac2RenderStream {
            static ULONG Of(CUsbAudioStream *s) { return static_cast<Render *>(s)->m_ClockEntityId; }
        };
        struct Capture : public CUac2CaptureStream {
            static ULONG Of(CUsbAudioStream *s) { return static_cast<Capture *>(s)->m_ClockEntityId; }
        };
        return s->IsCapture() ? Capture::Of(s) : Render::Of(s);
    }
    static std::vector<FormatLine> Formats(CUsbAudioStream *s)
    {
        std::vector<FormatLine> formats;
        // Walks the stream's linked list of format nodes from the head's first link around to the
        // head again, in list order.
        PLIST_ENTRY head = &static_cast<StreamPeek *>(s)->m_FormatNodes;
        for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink) {
            PStreamFormatNode node = CONTAINING_RECORD(e, StreamFormatNode, Links);
            WAVEFORMATEXTENSIBLE w;
            // The node's format is copied out as a whole WAVEFORMATEXTENSIBLE, from which the
            // channel count, rate, bit widths, channel mask and subformat are read.
            memcpy(&w, &node->Format, sizeof(w));
            FormatLine line;
            line.alternate = node->AlternateSetting;
            line.channels = w.Format.nChannels;
            line.rate = w.Format.nSamplesPerSec;
            line.bits = w.Format.wBitsPerSample;
            line.validBits = w.Samples.wValidBitsPerSample;
            line.mask = w.dwChannelMask;
            // The subformat GUID is named by comparison: PCM, AC-3 or WMA Pro over IEC 61937, or
            // DSD when its first field equals the build's DSD value and the other 12 bytes equal
            // those of the PCM GUID. Anything else is "other".
            line.subFormat = IsEqualGUID(w.SubFormat, KSDATAFORMAT_SUBTYPE_PCM)                        ? "PCM"
                             : IsEqualGUID(w.SubFormat, KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL) ? "AC-3"
                             : IsEqualGUID(w.SubFormat, KSDATAFORMAT_SUBTYPE_IEC61937_WMA_PRO)     ? "WMA Pro"
                             : w.SubFormat.Data1 == BuildConfig::DsdSubformatData1 &&
                                       !memcmp(&w.SubFormat.Data2, &KSDATAFORMAT_SUBTYPE_PCM.Data2, 12)
                                 ? "DSD"
                                 : "other";
            formats.push_back(line);
        }
        return formats;
    }
};

// Declared ahead because ReadEngines uses it and the definition follows the peek types.
inline std::vector<ULONG> ReadRates(ITopoEntity *node);

// The stream processors of an engine's three lists, in the order the engine runs them.
struct ProcessorPeek : public CStreamEngine {
    // Collects processors from the three lists in the order A, B, C, each list from head to tail;
    // a null list contributes nothing.
    static std::vector<PSTREAMPROCESSOR> All(IStreamEngine *engine)
    {
        std::vector<PSTREAMPROCESSOR> processors;
        auto *peek = static_cast<ProcessorPeek *>(static_cast<CStreamEngine *>(engine));
        for (CSimpleList *list : {peek->m_ProcessorListA, peek->m_ProcessorListB, peek->m_ProcessorListC}) {
            PSIMPLE_LIST_NODE position = list ? list->GetHeadPosition() : nullptr;
            PVOID data = nullptr;
            while (list && list->GetNext(&position, &data)) {
                processors.push_back(static_cast<PSTREAMPROCESSOR>(data));
            }
        }
        return processors;
    }
};

// Whether a processor is of class T: its table of virtual functions is T's.
template <class T> bool IsProcessorOf(PSTREAMPROCESSOR processor)
{
    // A temporary T is built with a null argument only to read its virtual table pointer; the
    // first pointer-sized word of each object is compared as is.
    T probe(nullptr);
    return *reinterpret_cast<void **>(processor) == *reinterpret_cast<void **>(static_cast<PSTREAMPROCESSOR>(&probe));
}

// A processor named: a node of the engine's path that processes the stream, or one of the
// family processors.
inline std::string ProcessorName(PSTREAMPROCESSOR processor, const std::vector<ITopoEntity *> &path)
{
    // A path node owns the processor when the stream-processor interface it returns is the same
    // pointer. The reference is released before the comparison because only the address is used.
    for (ITopoEntity *entity : path) {
        PSTREAMPROCESSOR own = nullptr;
        if (NT_SUCCESS(entity->QueryInterface(IID_IStreamProcessor, (PVOID *)&own))) {
            own->Release();
            if (own == processor) {
                return "node " + std::to_string(entity->GetId()) + " " + NodeKindName(entity->GetKind());
            }
        }
    }
    // Otherwise the two known processor classes are tried by their tables, and anything else gets
    // a generic name.
    if (IsProcessorOf<CHeadsetStateProcessor>(processor)) {
        return "headset state (CHeadsetStateProcessor)";
    }
    if (IsProcessorOf<CChannelSwapProcessor>(processor)) {
        return "channel swap 4-5 with 6-7 (CChannelSwapProcessor)";
    }
    return "a processor of its own";
}

// One line per engine the function gives: direction, interface, kind, name, path, formats and
// processors, plus the clock node, its clock source unit and its rates for class 2.0. An engine
// that cannot be fetched is skipped.
inline std::vector<EngineLine> ReadEngines(CUsbAudioFunction *function, const std::set<ULONG> &unitNodes, bool uac2)
{
    std::vector<EngineLine> engines;
    for (ULONG i = 0; i < function->GetEngineCount(); i++) {
        IStreamEngine *engine = nullptr;
        if (!NT_SUCCESS(function->GetEngine(i, &engine))) {
            continue;
        }
        // The engine is reached as a stream through the engine class, the same cast
        // FindUac2RenderStream uses.
        auto *stream = static_cast<CUsbAudioStream *>(static_cast<CStreamEngine *>(engine));
        EngineLine line;
        line.capture = engine->IsCapture() != 0;
        line.interfaceNumber = StreamPeek::InterfaceNumber(stream);
        line.kind = engine->GetKind();
        // The buffer is zeroed and one character longer than the name limit, so the name ends even
        // at full length. If GetName fails, the name stays empty.
        WCHAR name[STREAM_ENGINE_MAX_NAME_CHARS + 1] = {};
        if (NT_SUCCESS(engine->GetName(name, RTL_NUMBER_OF(name)))) {
            for (PCWSTR c = name; *c; c++) {
                line.name.push_back(char(*c));
            }
        }
        std::vector<ITopoEntity *> path;
        // Path entities whose ids are not among the units' node ids are listed as software nodes.
        // For example, with unit nodes {1,2,3} and a path 1, 9, 3, node 9 is one.
        for (ULONG t = 0; t < engine->GetTerminalCount(); t++) {
            ITopoEntity *entity = nullptr;
            if (NT_SUCCESS(engine->GetTerminal(t, &entity))) {
                path.push_back(entity);
                line.path.push_back(ReadNode(entity));
                if (!unitNodes.count(entity->GetId())) {
                    line.softwareNodes.push_back(entity->GetId());
                }
            }
        }
        line.formats = StreamPeek::Formats(stream);
        for (PSTREAMPROCESSOR processor : ProcessorPeek::All(engine)) {
            line.processors.push_back(ProcessorName(processor, path));
        }
        if (uac2) {
            // The loop looks for a clock source unit whose output node is the stream's clock node.
            // The last match wins, and clockUnit stays empty when none matches.
            line.clockNode = StreamPeek::ClockNode(stream);
            for (ULONG u = 0; u < function->GetUnitCount(); u++) {
                ITopoEntity *unit = nullptr;
                ULONG output = 0;
                if (NT_SUCCESS(function->GetUnit(u, &unit)) &&
                    NT_SUCCESS(static_cast<CUacUnit *>(static_cast<CTopoEntity *>(unit))->GetOutputNodeId(&output)) &&
                    output == *line.clockNode && unit->GetKind() == UacUnitKindClockSource) {
                    line.clockUnit = unit->GetId();
                }
            }
            ITopoEntity *clock = nullptr;
            // The rates come from the clock node itself, found by id among the function's
            // entities; if it is not found they stay empty.
            if (NT_SUCCESS(function->FindEntity(*line.clockNode, &clock))) {
                line.clockRates = ReadRates(clock);
            }
        }
        engines.push_back(line);
    }
    return engines;
}

struct BulkPipePeek : public CUac2AudioFunction {
    // Reads the bulk pipe index of a class 2.0 function; Pipes calls it only when the uac2 flag is
    // set.
    static UCHAR Index(CUsbAudioFunction *f) { return static_cast<BulkPipePeek *>(static_cast<CUac2AudioFunction *>(f))->m_BulkPipeIndex; }
};

// The status thread's pipes, from the function's copy of the AudioControl interface's information.
struct StatusPeek : public CUsbAudioFunction {
    // Describes the interrupt pipe and, for class 2.0, the bulk pipe by endpoint address and
    // maximum packet size, taken from the stored interface information.
    static std::string Pipes(CUsbAudioFunction *f, bool uac2)
    {
        auto *peek = static_cast<StatusPeek *>(f);
        PUSBD_INTERFACE_INFORMATION information = peek->m_StatusInterface;
        // Without a status thread or stored interface information, the text names an interrupt
        // pipe of 2 bytes (class 1.0) or 6 bytes (class 2.0) as absent.
        if (!peek->m_StatusThread || !information) {
            return std::string("none (no interrupt IN pipe of ") + (uac2 ? "6" : "2") + " bytes)";
        }
        auto pipe = [&](UCHAR index, const char *kind) {
            // An index meaning no pipe, or one past the interface's pipe count, gives an empty
            // text, e.g. index 1 when the interface has one pipe.
            if (index == USB_AUDIO_NO_STATUS_PIPE || index >= information->NumberOfPipes) {
                return std::string();
            }
            char text[64];
            snprintf(text, sizeof(text), "%s IN 0x%02X, %u bytes", kind,
                     unsigned(information->Pipes[index].EndpointAddress),
                     unsigned(information->Pipes[index].MaximumPacketSize));
            return std::string(text);
        };
        std::string text = pipe(peek->m_StatusPipeIndex, "interrupt");
        if (uac2) {
            std::string bulk = pipe(BulkPipePeek::Index(f), "bulk");
            // An absent bulk pipe is stated rather than left out.
            text += bulk.empty() ? "; no bulk pipe" : "; " + bulk;
        }
        return text;
    }
};

// A clock node's rates.
inline std::vector<ULONG> ReadRates(ITopoEntity *node)
{
    std::vector<ULONG> rates;
    IClock *clock = nullptr;
    if (!NT_SUCCESS(node->QueryInterface(IID_IClock, (PVOID *)&clock))) {
        return rates;
    }
    ULONG count = 0;
    // Counts from 1 to 256 are read. A failed fetch empties the list, and a fetch that reports
    // fewer rates than asked trims it to that count, e.g. 4 slots and 3 rates give 3.
    if (NT_SUCCESS(clock->GetRateCount(&count)) && count > 0 && count <= 256) {
        rates.resize(count);
        if (!NT_SUCCESS(clock->GetRates(&count, rates.data()))) {
            rates.clear();
        }
        rates.resize(std::min<size_t>(rates.size(), count));
    }
    clock->Release();
    return rates;
}

} // namespace audio_control_detail

// Reaches the function through the builder interface, takes the first render engine whose
// interface number matches, and releases the builder before returning.
CUac2RenderStream *FindUac2RenderStream(PUNKNOWN adapterPower, ULONG interfaceNumber)
{
    PUNKNOWN builder = nullptr;
    if (!adapterPower || !NT_SUCCESS(adapterPower->QueryInterface(IID_IAudioFunctionBuilder, (PVOID *)&builder))) {
        return nullptr;
    }
    auto *function = static_cast<CUsbAudioFunction *>(reinterpret_cast<IAudioFunctionBuilder *>(builder));
    CUac2RenderStream *found = nullptr;
    // The loop stops at the first match; capture engines and engines that cannot be fetched are
    // passed over.
    for (ULONG i = 0; i < function->GetEngineCount() && !found; i++) {
        IStreamEngine *engine = nullptr;
        if (!NT_SUCCESS(function->GetEngine(i, &engine)) || engine->IsCapture()) {
            continue;
        }
        auto *stream = static_cast<CUsbAudioStream *>(static_cast<CStreamEngine *>(engine));
        if (audio_control_detail::StreamPeek::InterfaceNumber(stream) == interfaceNumber) {
            found = static_cast<CUac2RenderStream *>(stream);
        }
    }
    builder->Release();
    return found;
}

// A null function gives a view with reached false and nothing else. Units are read before engines
// because their node ids decide which engine path nodes count as software nodes.
AudioControlView ReadAudioControlOf(CUsbAudioFunction *function, bool uac2)
{
    AudioControlView view;
    if (!function) {
        return view;
    }
    view.reached = true;
    view.statusPipes = audio_control_detail::StatusPeek::Pipes(function, uac2);
    for (ULONG i = 0; i < function->GetUnitCount(); i++) {
        ITopoEntity *entity = nullptr;
        if (!NT_SUCCESS(function->GetUnit(i, &entity))) {
            continue;
        }
        auto *unit = static_cast<CUacUnit *>(static_cast<CTopoEntity *>(entity));
        UnitLine line;
        line.id = unit->GetId();
        line.subtype = unit->GetKind();
        ULONG nodes = 0;
        // A failed count leaves nodes at 0, so the unit is listed with no nodes.
        unit->GetNodeCount(&nodes);
        for (ULONG n = 0; n < nodes; n++) {
            ITopoEntity *node = nullptr;
            if (NT_SUCCESS(unit->GetNode(n, &node))) {
                line.nodes.push_back(audio_control_detail::ReadNode(node));
                // Kind 12 is the kind NodeKindName calls "clock". A unit with more than one such
                // node keeps the rates of the last.
                if (node->GetKind() == 12) {
                    line.rates = audio_control_detail::ReadRates(node);
                }
            }
        }
        line.terminal = audio_control_detail::ReadTerminal(entity);
        IUacTerminalClock *terminalClock = nullptr;
        // Only for class 2.0, and only when the entity answers the terminal-clock interface, does
        // the line get a clock source id.
        if (uac2 && NT_SUCCESS(entity->QueryInterface(IID_IUacTerminalClock, (PVOID *)&terminalClock))) {
            ULONG clockId = 0;
            if (NT_SUCCESS(terminalClock->GetClockSourceId(&clockId))) {
                line.clockId = clockId;
            }
            terminalClock->Release();
        }
        view.units.push_back(line);
    }
    // Every node id of every unit, used to tell the nodes the units hold from nodes that appear
    // only in engine paths.
    std::set<ULONG> unitNodes;
    for (const UnitLine &unit : view.units) {
        for (const NodeLine &node : unit.nodes) {
            unitNodes.insert(node.id);
        }
    }
    view.engines = audio_control_detail::ReadEngines(function, unitNodes, uac2);
    return view;
}

AudioControlView ReadAudioControl(PUNKNOWN adapterPower, bool uac2)
{
    // Null, or an object without the builder interface, gives an empty view with reached false.
    // Otherwise the builder reference is held for the read and released after it.
    if (!adapterPower) {
        return AudioControlView();
    }
    PUNKNOWN builder = nullptr;
    if (!NT_SUCCESS(adapterPower->QueryInterface(IID_IAudioFunctionBuilder, (PVOID *)&builder))) {
        return AudioControlView();
    }
    // The builder interface is the first base of both classes.
    AudioControlView view =
        ReadAudioControlOf(static_cast<CUsbAudioFunction *>(reinterpret_cast<IAudioFunctionBuilder *>(builder)), uac2);
    builder->Release();
    return view;
}

// One header line per unit, then indented node and rate lines. Terminals add category and jack
// lines, while other units stop after their rates. The status pipe line comes last, and only when
// it has text.
std::vector<std::string> AudioControlLines(const AudioControlView &view)
{
    std::vector<std::string> lines;
    if (view.units.empty()) {
        lines.push_back("no unit (the AudioControl interface describes none)");
    }
    for (const UnitLine &unit : view.units) {
        std::string head = "unit " + std::to_string(unit.id) + " (" + audio_control_detail::SubtypeName(unit.subtype) + ")";
        if (unit.clockId) {
            head += ", clocked by " + std::to_string(*unit.clockId);
        }
        lines.push_back(head);
        for (const NodeLine &node : unit.nodes) {
            std::string text = "  node " + std::to_string(node.id) + " " + audio_control_detail::NodeKindName(node.kind);
            if (node.channels) {
                text += ", " + std::to_string(*node.channels) + " channel(s)";
            }
            if (!node.sources.empty()) {
                text += ", from";
                for (ULONG source : node.sources) {
                    text += " " + std::to_string(source);
                }
            }
            lines.push_back(text);
        }
        if (!unit.rates.empty()) {
            std::string rates = "  rates:";
            for (ULONG rate : unit.rates) {
                rates += " " + std::to_string(rate);
            }
            lines.push_back(rates + " Hz");
        }
        if (!unit.terminal) {
            continue;
        }
        const TerminalLine &t = *unit.terminal;
        std::string categories = "  category " + audio_control_detail::CategoryName(t.current);
        // The list of output types is printed only when there is more than one category, and then
        // each jack also gets its type index.
        if (t.categories.size() > 1) {
            categories += "; output types:";
            for (ULONG c : t.categories) {
                categories += " " + audio_control_detail::CategoryName(c);
            }
        }
        lines.push_back(categories);
        for (size_t type = 0; type < t.jacks.size(); type++) {
            for (const JackDescriptionRecord &jack : t.jacks[type]) {
                std::string text = "  jack";
                if (t.categories.size() > 1) {
                    text += " of type " + std::to_string(type);
                }
                // Channel mapping and colour print as six hex digits each. Presence reads plugged
                // or unplugged only when the jack detects presence.
                text += ": channels " + audio_control_detail::Hex6(jack.ChannelMapping) + ", colour " + audio_control_detail::Hex6(jack.Color) +
                        ", connection " + std::to_string(jack.ConnectionType) + ", " +
                        (jack.PresenceDetection ? (jack.IsConnected ? "plugged" : "unplugged")
                                                : "no presence detection");
                lines.push_back(text);
            }
        }
    }
    if (!view.statusPipes.empty()) {
        lines.push_back("status thread: " + view.statusPipes);
    }
    return lines;
}

// For each engine: a header, the path as id and kind pairs, a clock line for class 2.0, the
// software nodes with their sources, each format, then the processors on one line.
std::vector<std::string> EngineLines(const AudioControlView &view)
{
    using namespace audio_control_detail;
    std::vector<std::string> lines;
    if (view.engines.empty()) {
        lines.push_back("no engine (the device has no AudioStreaming interface)");
    }
    for (const EngineLine &engine : view.engines) {
        lines.push_back(std::string(engine.capture ? "capture" : "render") + " engine on interface " +
                        std::to_string(engine.interfaceNumber) + ", name \"" + engine.name + "\", kind " +
                        CategoryName(engine.kind));
        std::string path = "  path:";
        for (const NodeLine &node : engine.path) {
            path += " " + std::to_string(node.id) + " " + NodeKindName(node.kind) + ";";
        }
        lines.push_back(path);
        if (engine.clockNode) {
            // A clock node with no matching clock source unit prints the unit as "?".
            std::string clock = "  clock: unit " + (engine.clockUnit ? std::to_string(*engine.clockUnit) : "?") +
                                ", node " + std::to_string(*engine.clockNode) + ", rates";
            for (ULONG rate : engine.clockRates) {
                clock += " " + std::to_string(rate);
            }
            lines.push_back(clock);
        }
        // Each software node's kind and sources are looked up in the path by id.
        for (ULONG id : engine.softwareNodes) {
            for (const NodeLine &node : engine.path) {
                if (node.id != id) {
                    continue;
                }
                std::string software = "  software node " + std::to_string(id) + " " + NodeKindName(node.kind) + ", from";
                for (ULONG source : node.sources) {
                    software += " " + std::to_string(source);
                }
                lines.push_back(software);
            }
        }
        for (const FormatLine &f : engine.formats) {
            char mask[16];
            // The channel mask in hex without padding, e.g. 3 gives "0x3".
            snprintf(mask, sizeof(mask), "0x%lX", (unsigned long)f.mask);
            lines.push_back("  format: alternate " + std::to_string(f.alternate) + ", " +
                            std::to_string(f.channels) + " ch, " + std::to_string(f.rate) + " Hz, " +
                            std::to_string(f.bits) + "/" + std::to_string(f.validBits) + " bits, mask " + mask +
                            ", " + f.subFormat);
        }
        if (!engine.processors.empty()) {
            std::string processors = "  processors:";
            for (size_t p = 0; p < engine.processors.size(); p++) {
                // The first processor follows a space and later ones a semicolon, e.g. " a; b".
                processors += (p ? "; " : " ") + engine.processors[p];
            }
            lines.push_back(processors);
        }
    }
    return lines;
}

} // namespace usbaudio_sim
