//
// KsRequestsCase.h: kernel-streaming requests on filters kept open from input to input, for the
// fuzzer and for the replay of its corpus in the tests: hundreds of inputs a second beside the ks
// harness, which starts a whole system per input.
//
// Input: as the ks harness reads it (ks/KsCase.h): a device choice, then at most 64 steps of
// property, event, pin-create, state, close and device-change requests. The device changes run
// 255 ms of virtual time at most all together (as much as one of them may ask), where the ks
// harness runs each in full: with pins running, time costs more than every other step, and
// inputs that ran seconds of it made the run several times slower.
//
// The process keeps one system (common/KeptSystem.h) with the driver loaded, the four devices
// of the ks harness plugged in and started, and one audio-engine client with every filter of
// each device open. Each input's steps go to the filters of the device it picks, through the
// client's process, the I/O manager, PortCls and the driver's handlers as in the ks harness.
// Then the client disables the events and closes the pins the input left, and the device's
// controls are put back: where the input changed settings the driver keeps, each control the
// engine reads (levels, switches, selections) is set back through the same requests to its value
// at the start. Where it changed a setting of a node without such a control (an output type), or a
// control does not read its start value again, the device is removed and plugged in afresh. (The
// kept system puts the registry back besides.)
//
// The run fails as the ks harness's does (a crash, a sanitizer's finding, a hang, a bug check,
// an answer left pending, a write outside the client's buffers), and as the kept system's checks
// say (pool left behind per tag, a verifier finding), or when the input left a handle of the
// client's process or of the kernel open, or a request outstanding. The report of an input holds
// each answer it got, so that a value carried from an earlier input shows.
//
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ksrequestsfuzz {

// Empty when the run was clean; otherwise what went wrong.
std::string RunCase(const uint8_t *data, size_t size);

} // namespace ksrequestsfuzz
