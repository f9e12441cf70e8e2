//
// ReplyCase.cpp: a device answering from the fuzzer's bytes through start, steps and removal.
//
#include "ReplyCase.h"

#include <host/Clock.h>

namespace fuzzcase {

namespace {

// Op 2 picks one of these by the next byte modulo 8, the table's size.
const char *const kValues[] = {"on", "off", "0", "-6.5", "-200", "40", "1", "0x7FFFFFFF"};

} // namespace

void RunReplySteps(const ReplyTarget &target, Input &in, const ReplySteps &steps)
{
    usbsim::SimUacDevice &device = target.device;
    size_t floods = 0, powerCycles = 0;
    // At most 64 steps, and fewer when the input runs out first.
    for (int step = 0; step < 64 && !in.Empty(); step++) {
        // With ownOps 2, byte 20 gives 20 % 9 = 2, a control set, and byte 8 gives the harness's
        // own op 1.
        unsigned op = in.Byte() % (7 + steps.ownOps);
        switch (op) {
        case 0:
            // With longestStatus 8, a length byte of 13 asks 13 % 9 = 4 bytes, fewer at the
            // input's end; the 2 ms of virtual time let the message be polled.
            device.PostStatus(in.Take(in.Byte() % (steps.longestStatus + 1)));
            host::clock::RunFor(host::Milliseconds(2));
            break;
        case 1:
            host::clock::RunFor(host::Milliseconds(in.Byte()));
            break;
        case 2: {
            ULONG node = in.Byte() % 24, channel = in.Byte() % 3;
            target.setControl(node, channel, kValues[in.Byte() % 8]);
            break;
        }
        case 3: {
            // cells must not be empty, or the modulo divides by zero; a cell the device lacks
            // still uses up its two value bytes.
            const ReplySteps::Cell &cell = steps.cells[in.Byte() % steps.cells.size()];
            int16_t value = int16_t(in.Word());
            if (device.HasCell(cell.entity, cell.selector, cell.channel)) {
                device.ChangeAndNotify(cell.entity, cell.selector, cell.channel, value);
            }
            host::clock::RunFor(host::Milliseconds(2));
            break;
        }
        case 4:
            device.StallStatus();
            host::clock::RunFor(host::Milliseconds(2));
            break;
        case 5: {
            // The message is taken even when the limit skips the flood, so the bytes after it are
            // read the same whatever the limit.
            std::vector<uint8_t> message = in.Take(in.Byte() % (steps.longestStatus + 1));
            if (++floods <= steps.longStepLimit) {
                device.FloodStatus(std::move(message));
                host::clock::RunFor(host::Milliseconds(5));
                device.FloodStatus(std::nullopt);
            }
            break;
        }
        case 6:
            if (++powerCycles <= steps.longStepLimit) {
                target.powerCycle();
            }
            break;
        default:
            steps.own(op - 7, device, in);
            break;
        }
    }
}

std::string RunReplyCase(const uint8_t *data, size_t size, const usbsim::Fixture &device, const ReplySteps &steps)
{
    Input in(data, size);
    // The length word is capped at what is left: a word of 1000 with 300 bytes left takes all 300
    // as replies and leaves no steps.
    size_t replies = std::min<size_t>(in.Word(), in.Left());
    std::vector<uint8_t> replyBytes = in.Take(replies);
    ReplySource source(replyBytes.data(), replyBytes.size());
    usbsim::Fixture fixture = WithReplies(device, source);
    return InFreshSystem([&] {
        usbaudio_sim::Session session(fixture);
        // Steps run only after a successful start; the body always returns empty, so the failure
        // comes from the verifier's findings at the system's stop.
        if (NT_SUCCESS(session.Run())) {
            ReplyTarget target{session.Device(),
                               [&](ULONG node, ULONG channel, const char *value) {
                                   session.SetControl(node, channel, value);
                               },
                               [&] {
                                   // Back to D0 only when the move to D3 succeeded.
                                   if (NT_SUCCESS(session.Pnp().SetDevicePower(session.Pdo(), PowerDeviceD3))) {
                                       session.Pnp().SetDevicePower(session.Pdo(), PowerDeviceD0);
                                   }
                               }};
            RunReplySteps(target, in, steps);
        }
        return std::string();
    });
}

} // namespace fuzzcase
