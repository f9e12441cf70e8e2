//
// Small wave and topology miniports of the tests' own, so that stream engines install their wave
// subdevices on the PortCls stand-in before the driver's own miniports exist. The wave miniport
// takes its name from its engine; both filters have two pins with no data ranges.
//
#pragma once

#include <portcls.h>

#include "model/StreamEngine.h"

namespace testminiports {

// The wave miniport creation routine to give an engine through SetMiniportCreate.
NTSTATUS CreateWave(PUNKNOWN *unknown, REFCLSID classId, PUNKNOWN outer, POOL_TYPE poolType,
                    ULONG engineIndex);

// Creates a topology port with a test miniport and registers it as subdevice "Topology" of
// `fdo`. The port and the miniport each come with one reference.
NTSTATUS InstallTopology(PDEVICE_OBJECT fdo, PUNKNOWN *port, PUNKNOWN *miniport);

} // namespace testminiports
