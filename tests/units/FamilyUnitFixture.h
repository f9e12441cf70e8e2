//
// FamilyUnitFixture: units of the simulated family B and family C devices.
//
// Both devices have one AudioControl layout (interface 0): a render path from streaming terminal
// 1 through feature units 9, 13 and 14 to headphones 3, and a capture path from microphone 4
// through feature units 10, 11, 12 and 15 to streaming terminal 5. They answer on/off requests
// on the master channel even where the descriptor declares the control per channel; family C
// answers level requests of any width, family B only at the control's.
//
#pragma once

#include "UnitFixture.h"

#include <usbaudio.h>

namespace unit_test {

class FamilyUnitTest : public UnitTest {
protected:
    // Feature unit `id` fed by `source`: bControlSize `size`, the entries, then iFeature.
    static std::vector<UCHAR> Feature(UCHAR id, UCHAR source, UCHAR size, std::vector<UCHAR> entries,
                                      UCHAR iFeature = 0);

    // Gives the device every control the descriptor declares that it lacks: levels of any value
    // (one byte for bass, mid and treble), on/off controls. Levels accept whatever is set.
    void DeclareControls(const std::vector<UCHAR> &descriptor);

    // A unit of the class built from the descriptor, with the logs cleared.
    template <class TUnit> TUnit *BuildUnit(const std::vector<UCHAR> &descriptor)
    {
        DeclareControls(descriptor);
        TUnit *unit = nullptr;
        EXPECT_EQ(Build(&unit, descriptor, 0u), STATUS_SUCCESS);
        Controller().ClearLog();
        Model().ClearLog();
        return unit;
    }

    // The kinds of the unit's nodes, in build order.
    static std::vector<ULONG> Kinds(CUacUnit *unit);
};

class FamilyBUnitTest : public FamilyUnitTest {
protected:
    usbsim::Fixture DeviceUnderTest() override { return usbsim::fixtures::FamilyB(); }
};

class FamilyCUnitTest : public FamilyUnitTest {
protected:
    usbsim::Fixture DeviceUnderTest() override { return usbsim::fixtures::FamilyC(); }
};

// Whether the unit is an object of class T itself, not of another class on the same base.
template <class T> bool IsOfClass(CUacUnit *unit)
{
    T *reference = NewUnit<T>(0u);
    const void *expected = *reinterpret_cast<void *const *>(static_cast<CUacUnit *>(reference));
    const void *actual = *reinterpret_cast<void *const *>(unit);
    reference->Release();
    return expected == actual;
}

} // namespace unit_test
