//
// The choice of the audio-function class from the AudioControl protocol and the identification
// strings, on the hand-made fixtures and on descriptors built for one point each.
//
#include <support/KernelTest.h>

#include "sim/usb/DescriptorBuilder.h"
#include "sim/usb/Fixtures.h"

#include "config/BuildConfig.h"
#include "usb/function/AudioFunctionChoice.h"

#include <map>
#include <optional>

using usbsim::Bytes;
using usbsim::ConfigBuilder;
using usbsim::DeviceBuilder;
using usbsim::DeviceDescriptors;

namespace {

// String descriptors as a device would answer them; a string may be sent and still reported as
// failed (a transfer that broke after its data stage).
struct StringSource {
    // Descriptor bytes per string index; Read copies them and reports success. An index missing
    // here and from sentButFailed fails with nothing copied.
    std::map<uint8_t, Bytes> strings;
    // Checked before strings, so an index listed in both always reports failure, yet its bytes
    // still reach the caller's buffer.
    std::map<uint8_t, Bytes> sentButFailed;
    // Each call's index and requested length, in call order; the test compares reads with the
    // expected sequence and checks every length.
    std::vector<uint8_t> reads;
    std::vector<ULONG> lengths;

    // Has the shape of the string callback ChooseAudioFunctionClass takes; context is the
    // StringSource passed next to it.
    static NTSTATUS Read(PVOID context, PURB urb, UCHAR index, PVOID buffer, ULONG length)
    {
        auto *self = static_cast<StringSource *>(context);
        EXPECT_NE(urb, nullptr);
        self->reads.push_back(index);
        self->lengths.push_back(length);

        auto fill = [&](const Bytes &data) {
            // Copies at most the requested length, so a descriptor longer than the request arrives
            // truncated, as from a device.
            memcpy(buffer, data.data(), std::min<size_t>(data.size(), length));
        };
        if (auto failed = self->sentButFailed.find(index); failed != self->sentButFailed.end()) {
            fill(failed->second);
            return STATUS_UNSUCCESSFUL;
        }
        auto found = self->strings.find(index);
        if (found == self->strings.end()) {
            return STATUS_UNSUCCESSFUL;
        }
        fill(found->second);
        return STATUS_SUCCESS;
    }
};

// A minimal audio function: an AudioControl interface with the given protocol at `number`.
Bytes ControlInterfaceConfiguration(uint8_t protocol, uint8_t number = 0)
{
    ConfigBuilder c;
    // A nonzero number puts a vendor interface at 0 first, so the AudioControl interface is not
    // the first in the configuration.
    if (number != 0) {
        c.Interface(0, 0, 0xFF, 0, 0);
    }
    c.Interface(number, 0, 1, 1, protocol);
    // Protocol 0x20 gets a class 2.0 header; every other protocol, 0x30 included, gets a class 1
    // header.
    if (protocol == 0x20) {
        c.Uac2Header();
    } else {
        c.Uac1Header({});
    }
    // Only the first configuration's bytes are kept; the vendor and product ids play no part in
    // the choice.
    return DeviceBuilder(0x1234, 0x5678).Build(c).configurations[0];
}

struct ChoiceCase {
    std::string name;
    Bytes configuration;
    std::map<uint8_t, Bytes> strings;
    std::map<uint8_t, Bytes> sentButFailed;
    NTSTATUS status;
    // Still compared with source.reads when the status is a failure.
    AUDIO_FUNCTION_CLASS functionClass;     // when status is a success
    // String indexes the chooser must request, in order; empty means no string is read at all.
    std::vector<uint8_t> reads;
    // Expected on success only; 0 matches ControlInterfaceConfiguration without a number.
    uint8_t interfaceNumber = 0;
};

// Takes the fixture's first configuration and its strings, expects success, and asks a device made
// from the fixture which interface is its AudioControl one.
ChoiceCase FromFixture(const std::string &name, const usbsim::Fixture &fixture,
                       AUDIO_FUNCTION_CLASS functionClass, std::vector<uint8_t> reads)
{
    const DeviceDescriptors &descriptors = fixture.descriptors;
    return {name, descriptors.configurations[0], descriptors.strings, {}, STATUS_SUCCESS, functionClass,
            std::move(reads), fixture.Make()->AudioControlInterface()};
}

Bytes Text(const std::u16string &text) { return usbsim::StringDescriptor(text); }

class FunctionChoiceTest : public KernelTest {};

TEST_F(FunctionChoiceTest, ProtocolAndIdentificationStringChooseTheClass)
{
    namespace fx = usbsim::fixtures;
    // first: only 0x50 is requested. both: 0x50 and then 0x32, the order when 0x50 does not give a
    // class.
    const std::vector<uint8_t> first = {0x50};
    const std::vector<uint8_t> both = {0x50, 0x32};

    std::vector<ChoiceCase> cases = {
        // Class 2.0 is chosen by protocol alone: no string is read, even a family's.
        {"class 2.0 with a family string", ControlInterfaceConfiguration(0x20),
         {{0x50, Text(u"FMLB")}}, {}, STATUS_SUCCESS, AudioFunctionUac2, {}},
        FromFixture("class 2.0 DAC", fx::Uac2Dac(), AudioFunctionUac2, {}),
        FromFixture("family A", fx::FamilyA(), AudioFunctionFamilyA, first),
        FromFixture("family B", fx::FamilyB(), AudioFunctionFamilyB, first),
        FromFixture("family C", fx::FamilyC(), AudioFunctionFamilyC, first),
        FromFixture("family D", fx::FamilyD(), AudioFunctionFamilyD, first),
        FromFixture("generic headset", fx::Uac1Headset(), AudioFunctionGeneric, first),
        FromFixture("no identification string", fx::NoIdString(false), AudioFunctionGeneric, both),
        FromFixture("five characters of the family-D code",
                    fx::MalformedByName("identification-five-characters"), AudioFunctionGeneric,
                    first),
        FromFixture("AudioControl behind a vendor interface",
                    fx::Uac1Headset({.shiftedInterfaces = true}), AudioFunctionGeneric, first),
        // String 0x50 decides even when string 0x32 names a family.
        {"0x50 wins over 0x32", ControlInterfaceConfiguration(0),
         {{0x50, Text(u"FMLC")}, {0x32, Text(u"FMLB")}}, {}, STATUS_SUCCESS,
         AudioFunctionFamilyC, first},
        {"0x50 generic, 0x32 a family", ControlInterfaceConfiguration(0),
         {{0x50, Text(u"GENERIC")}, {0x32, Text(u"FMLB")}}, {}, STATUS_SUCCESS,
         AudioFunctionGeneric, first},
        {"0x32 when 0x50 fails", ControlInterfaceConfiguration(0), {{0x32, Text(u"FMLB")}}, {},
         STATUS_SUCCESS, AudioFunctionFamilyB, both},
        {"code with trailing text", ControlInterfaceConfiguration(0),
         {{0x50, Text(u"FMLB Headset 2.1")}}, {}, STATUS_SUCCESS, AudioFunctionFamilyB, first},
        {"code later in the string", ControlInterfaceConfiguration(0),
         {{0x50, Text(u"xFMLB")}}, {}, STATUS_SUCCESS, AudioFunctionGeneric, first},
        {"code in other case", ControlInterfaceConfiguration(0), {{0x50, Text(u"fmlb")}}, {},
         STATUS_SUCCESS, AudioFunctionGeneric, first},
        // The bytes of a failed read are not compared with the next one's: a short string after
        // a failed long one is taken as it is.
        {"short string after a failed read", ControlInterfaceConfiguration(0),
         {{0x32, Text(u"TXK7Q")}}, {{0x50, Text(u"TXK7Q2")}}, STATUS_SUCCESS,
         AudioFunctionGeneric, both},
        {"two units of the family-A signature", ControlInterfaceConfiguration(0),
         {{0x50, Text(u"\xF0A1\x5A17")}}, {}, STATUS_SUCCESS, AudioFunctionGeneric, first},
        {"AudioControl protocol 0x30", ControlInterfaceConfiguration(0x30),
         {{0x50, Text(u"FMLB")}}, {}, STATUS_UNSUCCESSFUL, AudioFunctionGeneric, {}},
        {"AudioStreaming interface only",
         DeviceBuilder(0x1234, 0x5678)
             .Build(ConfigBuilder().Interface(0, 0, 1, 2, 0).Interface(1, 0, 3, 0, 0))
             .configurations[0],
         {{0x50, Text(u"FMLB")}}, {}, STATUS_UNSUCCESSFUL, AudioFunctionGeneric, {}},
    };
    cases[1].interfaceNumber = fx::Uac2Dac().Make()->AudioControlInterface();
    // An AudioControl interface at 2 with no strings: both reads fail, the class falls to generic,
    // and the reported number is the interface's own, 2, not its position 1.
    cases.push_back({"AudioControl interface number 2", ControlInterfaceConfiguration(0, 2), {},
                     {}, STATUS_SUCCESS, AudioFunctionGeneric, both, 2});

    for (const ChoiceCase &c : cases) {
        SCOPED_TRACE(c.name);
        StringSource source{c.strings, c.sentButFailed, {}, {}};
        // Sentinel outputs, so a chooser that returns success without setting them fails the
        // comparisons.
        UCHAR interfaceNumber = 0xEE;
        AUDIO_FUNCTION_CLASS functionClass = AudioFunctionClassCount;

        NTSTATUS status = ChooseAudioFunctionClass(
            (PUSB_CONFIGURATION_DESCRIPTOR)c.configuration.data(), StringSource::Read, &source,
            &interfaceNumber, &functionClass);

        EXPECT_EQ(status, c.status);
        // Outputs are compared only when success is expected; after a failure their content is not
        // checked.
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(functionClass, c.functionClass);
            EXPECT_EQ(interfaceNumber, c.interfaceNumber);
        }
        EXPECT_EQ(source.reads, c.reads);
        // Every request, whatever its index, must ask for exactly IDENTIFICATION_STRING_BYTES.
        for (ULONG length : source.lengths) {
            EXPECT_EQ(length, IDENTIFICATION_STRING_BYTES);
        }
    }
}

TEST_F(FunctionChoiceTest, StringMemoryFailureIsReported)
{
    Bytes configuration = ControlInterfaceConfiguration(0);
    // Each run may meet an injected allocation failure, so the callback accepts either outcome.
    int runs = SweepAllocationFailures([&](int) {
        StringSource source{{{0x50, Text(u"FMLB")}}, {}, {}, {}};
        UCHAR interfaceNumber;
        AUDIO_FUNCTION_CLASS functionClass;
        NTSTATUS status = ChooseAudioFunctionClass(
            (PUSB_CONFIGURATION_DESCRIPTOR)configuration.data(), StringSource::Read, &source,
            &interfaceNumber, &functionClass);
        if (status == STATUS_SUCCESS) {
            EXPECT_EQ(functionClass, AudioFunctionFamilyB);
        } else {
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
            // A memory failure must come before the first string request: no read may have
            // happened.
            EXPECT_TRUE(source.reads.empty());
        }
    });
    EXPECT_EQ(runs, 3);     // the string, its request, then a run without failure
}

} // namespace
