//
// AsioSteps.h: the steps of one input on the ASIO interface, decoded from the fuzzer's bytes as
// AsioCase.h describes them, on a started device offered to ASIO. The asio harness runs them on a
// fresh system per input; the asiocontrols harness on a device it keeps started.
//
#pragma once

#include "common/FuzzCase.h"

#include "sim/usb/Fixtures.h"

#include <string>

namespace asiofuzz {

// The class 1.0 headset whose engines are offered to ASIO.
const usbsim::Fixture &AsioDevice();

// A system whose ASIO buffers can be mapped into the processes (under special pool).
host::SystemOptions AsioSystemOptions();

// The input's steps by its processes, which then exit; empty when every check held, else what
// went wrong. answers (when given) gets one line per device control of the processes: its code,
// status and the reply's length and bytes (hashed).
std::string RunSteps(fuzzcase::Input &input, std::string *answers = nullptr);

} // namespace asiofuzz
