//
// AsioControlsCase.h: the ASIO interface's opens, device controls, buffers and process exits on
// a device kept started from input to input, for the fuzzer and for the replay of its corpus in
// the tests: hundreds of inputs a second beside the asio harness, which starts a whole system
// per input.
//
// Input: as the asio harness reads it (asio/AsioCase.h).
//
// The process keeps one system (common/KeptSystem.h) with the driver loaded and the asio
// harness's device started. Each input's processes open the interface and send their controls
// through the I/O manager to the driver as in the asio harness, and exit at the end of the input.
// The device's ASIO settings (sample type, latency, sample rate) live on after its clients, and
// the driver stores them under "Settings". At the start a first client reads them and sets them
// as they are, so that they are stored; after an input that left them otherwise, a client sets
// them back the same way (the kept system puts the registry back besides). Where that does not
// bring the stored settings back, the device is removed and started afresh.
//
// The run fails as the asio harness's does (a crash, a sanitizer's finding, a hang, a bug check,
// a control a sharer sent that was not refused, more opens than the device serves), and as the
// kept system's checks say (pool left behind per tag, a verifier finding), or when the input left
// a handle of the kernel open or a request outstanding.
//
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace asiocontrolsfuzz {

// Empty when the run was clean; otherwise what went wrong.
std::string RunCase(const uint8_t *data, size_t size);

} // namespace asiocontrolsfuzz
