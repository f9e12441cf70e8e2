//
// AsioCase.h: one run of the ASIO interface's private device controls, decoded from the fuzzer's
// bytes, for the fuzzer and for the replay of its corpus in the tests.
//
// The driver is started on a class 1.0 headset whose engines are offered to ASIO. Two user
// processes, one 64-bit and one 32-bit, each with two events of their own, then run a sequence
// of steps, one op byte each (bit 7: which process; bits 4-6: a step's own choice):
//   0  the process exits and a new one of the same width starts
//   1  it opens the ASIO interface (access: bits 4-5)
//   2  it closes one of its files (next byte: which)
//   3  a device control through one of its files: next byte which file, then the code (a byte:
//      below 0xF0 one of the interface's codes, else a raw code in the next four bytes), a flags
//      byte (bit 0/1: the input starts with the handle of the process's first/second event, in
//      the width of the process), a 16-bit input length and the input, a 16-bit output length
//   4  virtual time runs for the next byte's milliseconds
//   5  an ASIO host (a third process, 32-bit when bit 7) opens the interface if it has not yet
//      and negotiates with preferences from the next three bytes
//   6  the host creates buffers for the channels the next bytes list
//   7  the host starts, stops, disposes of its buffers, or exits (bits 4-5)
//   8  a sharer, a fourth process, gets the host's file: duplicated, or inherited (bit 4)
//   9  the sharer creates buffers (bits 4-5: 0; next two bytes: channels, size), starts (1),
//      disposes of buffers (2) or sends a control (3; next two bytes: code index, a rate); every
//      such control must be refused with STATUS_ACCESS_DENIED
//  10  the sharer exits (the host's file stays open while either process holds it)
//  11  the host creates buffers (as 6) while its (1 + bits 4-5)th user mapping cannot be made
//  12  the process opens the interface until an open fails, which must happen within one more
//      open than a device's clients, and closes those files again
//  13-15  as 5-7
// At the end the processes exit, the device is removed and the driver unloaded.
//
// The run fails on a crash, a sanitizer's finding, a hang, a bug check (a reply beyond its output
// buffer is one), or anything the verifier reports.
//
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace asiofuzz {

// Empty when the run was clean; otherwise what went wrong.
std::string RunCase(const uint8_t *data, size_t size);

} // namespace asiofuzz
