//
// FamilyDUnitFixture: the family-D feature unit on the simulated family-D device, and its effect
// nodes run as the render stream's chain runs them.
//
// The device's feature unit 2 (mute on the master, volume on both channels) carries a vendor
// control block; the tests set which of the effect switches 0x8B and 0x8C it announces before
// they build a unit from the device's own descriptor.
//
#pragma once

#include "UnitFixture.h"

#include "dsp/VirtualSurroundNode.h"
#include "dsp/ZprNode.h"
#include "usb/units/FamilyDFeatureUnit.h"

#include <functional>
#include <vector>

namespace unit_test {

typedef std::vector<std::vector<float>> Planes;

// The vendor block's switch bits (master entry, high byte): 0x8B is bit 10, 0x8C bit 11.
const UCHAR kVirtualizerBit = 0x04;
const UCHAR kZprBit = 0x08;

class FamilyDUnitTest : public UnitTest {
protected:
    void SetUp() override;
    void TearDown() override;
    usbsim::Fixture DeviceUnderTest() override;

    // The device announces the switches of `bits` from now on.
    void AnnounceSwitches(UCHAR bits);
    // A unit built as the parser builds it from feature unit 2; the test releases it.
    CFamilyDFeatureUnit *BuildUnit(NTSTATUS expected = STATUS_SUCCESS);
    // The unit's effect nodes, in build order (the virtualizer node first).
    static std::vector<CEffectNode *> EffectNodes(CUacUnit *unit);
    // The one effect node of a unit built with only that switch announced; the fixture keeps the
    // unit until the test ends.
    CEffectNode *OnlyNode(UCHAR bit);
    // The effect nodes of a unit with both switches, in the order the stream's chain runs them:
    // the ZPR node, then the virtualizer node. The fixture keeps the unit.
    std::vector<CEffectNode *> Chain();

    // A PCM stream format (extensible, 16-bit) of the channels and rate.
    static WAVEFORMATEXTENSIBLE Format(WORD channels, DWORD rate);
    static Planes Noise(ULONG channels, size_t frames, unsigned seed, float scale);

    //
    // Runs the input through the chain in chunks of `chunk` frames at DISPATCH_LEVEL, as the
    // stream engine's list A runs it; `before` is called at PASSIVE_LEVEL before each chunk with
    // the frame it starts at. Every node gets the format first, unless `setFormat` is false (a
    // stream that runs again in the format it had).
    //
    static Planes Run(const std::vector<CEffectNode *> &chain, WAVEFORMATEXTENSIBLE format, const Planes &input,
                      size_t chunk, const std::function<void(size_t)> &before = {}, bool setFormat = true);

private:
    std::vector<CUacUnit *> m_units;
};

} // namespace unit_test
