//
// The fixture of the family-A unit and processor tests: the simulated family-A chip started
// through the test driver, and its feature units built from the chip's own descriptor bytes, as
// the family's AudioControl parser builds them, on the family-A function.
//
#pragma once

#include "FamilyAFunctionTest.h"

#include "model/EntityKind.h"
#include "usb/units/FamilyAFeatureUnits.h"
#include "usb/units/UacUnit.h"

#include <usbaudio.h>

// Where each feature unit lies in the chip's configuration descriptor.
enum FamilyAUnitOffset : size_t {
    kUnit8 = 52,
    kUnit9 = 62,
    kUnit13 = 97,
    kUnit15 = 166,
    kUnit11 = 176,
    kUnit2 = 198,
    kUnit16 = 208,
};

class FamilyAUnitTest : public FamilyAFunctionTest {
protected:
    // The chip of the product, started with the "Settings" values given; the log cleared.
    void StartProduct(uint16_t product = 0x0700, const std::vector<SettingValue> &settings = {})
    {
        ASSERT_EQ(StartChip(usbsim::fixtures::FamilyA(product, 0x03), settings), STATUS_SUCCESS);
        m_configuration = m_session->Device().ConfigurationDescriptor(0);
        Chip().ClearLog();
    }

    // The descriptor at an offset of the chip's configuration descriptor.
    PVOID ChipDescriptor(size_t offset) { return m_configuration.data() + offset; }

    PUNKNOWN Owner() { return PUNKNOWN(static_cast<IAudioFunction *>(&FamilyA())); }

    // A unit of class U initialised by `init(unit, descriptor)` from the bytes given. On success
    // the function holds it, as the parser leaves it; otherwise it is gone and NULL is returned.
    template <class U, class Init>
    U *Build(PVOID descriptor, Init init, NTSTATUS expected = STATUS_SUCCESS)
    {
        U *unit = new (NonPagedPoolNx, FAMILY_A_OBJECT_TAG) U(nullptr, 0);
        EXPECT_NE(unit, nullptr);
        unit->AddRef();
        NTSTATUS status = init(unit, descriptor);
        EXPECT_EQ(status, expected);
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(FamilyA().AddEntity(static_cast<CTopoEntity *>(unit)), STATUS_SUCCESS);
        }
        unit->Release();
        return NT_SUCCESS(status) ? unit : nullptr;
    }

    // The three ways the family's units are initialised.
    template <class U> U *BuildClass(PVOID descriptor, NTSTATUS expected = STATUS_SUCCESS)
    {
        return Build<U>(descriptor, [&](U *u, PVOID d) { return u->InitFromDescriptor(d, Owner(), &FamilyA()); },
                        expected);
    }
    template <class U> U *BuildFamily(PVOID descriptor, NTSTATUS expected = STATUS_SUCCESS)
    {
        return Build<U>(descriptor, [&](U *u, PVOID d) { return u->InitFromDescriptor(d, &FamilyA()); }, expected);
    }
    template <class U> U *BuildWithFunction(PVOID descriptor, NTSTATUS expected = STATUS_SUCCESS)
    {
        return Build<U>(descriptor, [&](U *u, PVOID d) { return u->InitFeatureUnitWithFunction(d, &FamilyA()); },
                        expected);
    }

    // The nth node of a unit (no reference).
    static ITopoEntity *Node(CUacUnit *unit, ULONG index)
    {
        ITopoEntity *node = nullptr;
        EXPECT_EQ(unit->GetNode(index, &node), STATUS_SUCCESS);
        return node;
    }

    // A control cell of the chip that takes any value it is sent.
    usbsim::ControlCell &OpenCell(uint8_t unit, uint8_t selector, uint8_t channel)
    {
        usbsim::ControlCell &cell = Chip().Cell(unit, selector, channel);
        cell.onSet = usbsim::ControlCell::SetPolicy::Any;
        return cell;
    }

    // The SET_CUR requests the chip answered for a unit since its log was cleared: the values.
    std::vector<int32_t> SetCurs(uint8_t unit)
    {
        std::vector<int32_t> values;
        for (const usbsim::RequestRecord &record : Chip().Log()) {
            if (record.setup.bmRequestType == 0x21 && record.setup.bRequest == USB_AUDIO_REQUEST_SET_CUR &&
                (record.setup.wIndex >> 8) == unit) {
                int32_t value = record.out.empty() ? 0 : record.out[0];
                if (record.out.size() == 2) {
                    value = int16_t(record.out[0] | (record.out[1] << 8));
                }
                values.push_back(value);
            }
        }
        return values;
    }

    // The value of register 1's LED bits in each write of register 1 since `from` writes.
    std::vector<uint16_t> LedWrites(size_t from)
    {
        std::vector<uint16_t> bits;
        const auto &writes = Chip().RegisterWrites();
        for (size_t i = from; i < writes.size(); i++) {
            if (writes[i].reg == 1) {
                bits.push_back(uint16_t(writes[i].value & 0x30));
            }
        }
        return bits;
    }

    usbsim::Bytes m_configuration;
};

// An interface a unit's node answers; no reference is kept (the unit holds the node).
template <class I> I *Query(ITopoEntity *node, REFIID iid)
{
    I *object = nullptr;
    EXPECT_EQ(node->QueryInterface(iid, (PVOID *)&object), STATUS_SUCCESS);
    if (object) {
        object->Release();
    }
    return object;
}

// 16.16 dB.
constexpr LONG Db(double db) { return LONG(db * 65536.0); }
