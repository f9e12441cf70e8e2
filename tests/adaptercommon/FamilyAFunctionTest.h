//
// The fixture of the family-A function's tests: the simulated family-A chip started through the
// test driver (the adapter's Init with the real configuration parse), with "Settings" values
// placed before the start, and what the tests read of the function and the chip.
//
#pragma once

#include "UsbFunctionTest.h"

#include "usb/function/Uac1FamilyAFunction.h"
#include "usb/units/HeadsetStateProcessor.h"

#include "sim/usb/FamilyADevice.h"

#include <host/Pool.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

// What the tests read of the function's and the processor's state.
struct FamilyAState : public CUac1FamilyAFunction {
    static CHIP_REGISTER Cached(CUac1FamilyAFunction &f, ULONG reg) { return Peek(f).m_ChipRegisterCache[reg]; }
    static std::vector<UCHAR> Switches(CUac1FamilyAFunction &f)
    {
        return std::vector<UCHAR>(Peek(f).m_Switches, Peek(f).m_Switches + BuildConfig::FamilyASwitchCount);
    }
    static UCHAR HidPoll(CUac1FamilyAFunction &f) { return Peek(f).m_HidPoll; }
    static PKTHREAD Thread(CUac1FamilyAFunction &f) { return Peek(f).m_StatusThread; }
    static PKTIMER Timer(CUac1FamilyAFunction &f) { return &Peek(f).m_PollTimer; }

private:
    static FamilyAState &Peek(CUac1FamilyAFunction &f) { return static_cast<FamilyAState &>(f); }
};

struct HeadsetState : public CHeadsetStateProcessor {
    static ULONG Of(CHeadsetStateProcessor &p) { return static_cast<HeadsetState &>(p).m_State; }
};

// Register writes as (register, value), in the order the chip received them.
using Writes = std::vector<std::pair<uint8_t, uint16_t>>;

// The speakers' registers, as output terminal 3 writes them over the default cache.
const Writes kSpeakerWrites = {{2, 0xE000}, {1, 0x3002}, {0, 0x2004}};

// The HID SET_REPORT that carries every register write.
const usbsim::ControlMatch kSetReport{0x21, 0x09, 0x0200, 3};

// One register write as the device received it: the setup packet's fields and the report.
struct ReportSent {
    usbsim::SetupPacket setup;
    usbsim::Bytes data;
};

class FamilyAFunctionTest : public UsbFunctionTest {
protected:
    using SettingValue = std::pair<std::u16string, usbsim::Bytes>;

    // Loads the test driver, plugs the chip in, places the "Settings" values and starts it: the
    // adapter's Init status. `before` runs on the chip before the start.
    NTSTATUS StartChip(const usbsim::Fixture &fixture, const std::vector<SettingValue> &settings = {},
                       const std::function<void(usbsim::FamilyADevice &)> &before = nullptr)
    {
        testdriver::Current().fake = std::nullopt;
        m_session = std::make_unique<usbaudio_sim::Session>(fixture, testdriver::DriverEntry);
        EXPECT_EQ(m_session->Load(), STATUS_SUCCESS);
        EXPECT_EQ(m_session->Add(), STATUS_SUCCESS);
        for (const SettingValue &value : settings) {
            host::registry::SetValue(host::io::DriverKeyPath(m_session->Pdo()) + u"\\Settings", value.first,
                                     REG_BINARY, value.second);
        }
        if (before) {
            before(Chip());
        }
        return m_session->Start();
    }

    CUac1FamilyAFunction &FamilyA()
    {
        return *static_cast<CUac1FamilyAFunction *>(static_cast<CAudioHal *>(Adapter().FunctionAudio()));
    }
    usbsim::FamilyADevice &Chip() { return static_cast<usbsim::FamilyADevice &>(m_session->Device()); }

    // The register writes the device received since its log was cleared.
    std::vector<ReportSent> ReportsSent()
    {
        std::vector<ReportSent> sent;
        for (const usbsim::RequestRecord &record : Chip().Log()) {
            if (record.setup.bmRequestType == 0x21 && record.setup.bRequest == 0x09) {
                sent.push_back({record.setup, record.out});
            }
        }
        return sent;
    }

    // The register writes the chip took, as {register, value}.
    std::vector<std::pair<uint8_t, uint16_t>> RegisterWrites()
    {
        std::vector<std::pair<uint8_t, uint16_t>> writes;
        for (const usbsim::FamilyADevice::RegisterWrite &w : Chip().RegisterWrites()) {
            writes.push_back({w.reg, w.value});
        }
        return writes;
    }

    // A new processor with one reference, handed to the function; the test keeps its reference.
    CHeadsetStateProcessor *HandProcessor()
    {
        auto *processor = new (NonPagedPoolNx, POOL_TAG('T', 'e', 's', 't')) CHeadsetStateProcessor(nullptr);
        EXPECT_NE(processor, nullptr);
        processor->AddRef();
        FamilyA().SetHeadsetProcessor(processor);
        return processor;
    }

    static usbsim::Bytes Ulong(ULONG value)
    {
        usbsim::Bytes bytes(sizeof(value));
        std::memcpy(bytes.data(), &value, sizeof(value));
        return bytes;
    }

    static uint64_t LiveBlocks(const char (&tag)[5]) { return host::pool::StatsOf(host::pool::Tag(tag)).liveBlocks; }
};
