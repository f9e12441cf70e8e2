//
// Fake miniports for the kernel-streaming tests: a topology miniport whose handlers record what
// they saw and answer as the test asks, and a WaveCyclic miniport (with signal-processing modes and
// an event on its render pin) whose stream owns a software cyclic buffer, moves its position in 5 ms steps on a virtual-clock timer and calls Notify with
// its own spin lock held.
//
#pragma once

#include <portcls.h>

#include <ksmedia.h>
#include <drmk.h>

#include <string>
#include <vector>

namespace fake {

// What the fake handlers saw, and how they answer.
struct HandlerSeen {
    std::string handler;
    ULONG verb;
    ULONG node;
    ULONG instanceSize;
    std::vector<uint8_t> instance;
    ULONG valueSize;
    bool valueNull;
    PUNKNOWN majorTarget;
};

enum class Answer {
    Ulong,        // writes 4 bytes
    SizeQuery,    // 0 bytes: 12 and STATUS_BUFFER_OVERFLOW; else 12 bytes
    Overreport,   // reports 64 bytes, writes the buffer's size
    Unwritten,    // reports 4 bytes, writes none
};

// Property item ids of the fake sets, on the filter, pin 0 and node 0 of the topology.
enum : ULONG { kFilterItem = 1, kPinItem = 2, kNodeItem = 3, kSetOnlyItem = 4, kNoBasicSupportItem = 5 };
// The event item of the wave filter's render pin (in the fake set).
enum : ULONG { kPinEventItem = 6 };
extern const GUID kFakeSet;

struct KsState {
    std::vector<HandlerSeen> seen;
    Answer answer = Answer::Ulong;
    NTSTATUS eventSupportStatus = STATUS_SUCCESS;  // what event handlers answer to basic support
    PUNKNOWN topologyMiniport = nullptr;  // the interface the port QI'd

    // Wave.
    int intersections = 0;
    std::vector<NTSTATUS> intersectionAnswers;  // in order; then STATUS_NOT_IMPLEMENTED
    int newStreams = 0;
    ULONG newStreamPin = 0;
    BOOLEAN newStreamCapture = FALSE;
    POOL_TYPE newStreamPool = PagedPool;
    PVOID newStreamOuter = (PVOID)1;
    std::vector<KSSTATE> states;     // SetState calls
    int failState = -1;              // SetState to this state fails
    int formats = 0;
    ULONG bufferSize = 9600;         // what a stream allocates
    std::vector<uint8_t> rendered;   // every byte the stream consumed, in order
    ULONG silenceBytes = 0;
    int streams = 0;                 // alive
    KEVENT noStreams;                // signalled while no stream is alive
    ULONG contentId = 0;
    int waveMiniports = 0;           // alive
    int modeQueries = 0;             // GetModes calls
    int topologyMiniports = 0;       // alive
};

KsState &Ks();
void ResetKs();

NTSTATUS CreateKsTopology(PUNKNOWN *unknown, REFCLSID, PUNKNOWN outer, POOL_TYPE pool);
NTSTATUS CreateKsWave(PUNKNOWN *unknown, REFCLSID, PUNKNOWN outer, POOL_TYPE pool);

// Pins of the fake wave filter.
enum : ULONG { kRenderPin = 0, kBridgePin = 1, kCapturePin = 2, kWavePinCount = 3 };
// Nodes of the fake topology: node 0 with a table (and the event item), node 1 without.
enum : ULONG { kTableNode = 0, kBareNode = 1, kTopologyNodeCount = 2 };

} // namespace fake
