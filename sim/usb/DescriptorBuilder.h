//
// DescriptorBuilder: describes a device in a few readable lines.
//
//   ConfigBuilder c;
//   c.Interface(0, 0, 1, 1, 0)
//       .Uac1Header({1})
//       .Uac1InputTerminal(1, 0x0101, 2, 0x3)
//       .Uac1OutputTerminal(2, 0x0302, 1)
//    .Interface(1, 0, 1, 2, 0)
//    .Interface(1, 1, 1, 2, 0)
//       .Uac1AsGeneral(1, 0x0001)
//       .Uac1FormatTypeI(2, 2, 16, {48000})
//       .AudioEndpoint(0x01, 0x09, 192, 1)
//       .Uac1CsEndpoint(0x01);
//   DeviceDescriptors descriptors = DeviceBuilder(0x1234, 0x5678).Product(u"Headset").Build(c);
//
// Lengths are computed: every descriptor's bLength, each interface's bNumEndpoints, the
// configuration's wTotalLength and bNumInterfaces, and the AudioControl header's wTotalLength.
//
#pragma once

#include "DeviceDescriptors.h"

#include <initializer_list>

namespace usbsim {

// Collects every descriptor that follows the configuration descriptor in call order, and each
// method returns *this so calls chain. The host sees the order of the calls, so a class-specific
// descriptor must be appended right after the interface or endpoint it describes. Build adds the
// configuration descriptor in front and can be called more than once because it is const.
class ConfigBuilder {
public:
    // Standard descriptors.
    ConfigBuilder &Iad(uint8_t first, uint8_t count, uint8_t cls, uint8_t sub, uint8_t proto);
    // Starts an interface alternate. Fixtures follow it with that alternate's class descriptors
    // and endpoints, and a bare Interface call right before another one gives a zero-bandwidth
    // alternate 0.
    ConfigBuilder &Interface(uint8_t number, uint8_t alt, uint8_t cls, uint8_t sub, uint8_t proto,
                             uint8_t iInterface = 0);
    // Plain standard endpoint with maxPacket written little-endian. Fixtures use it for interrupt
    // status endpoints, bulk endpoints, class 2.0 data endpoints and feedback endpoints, and use
    // AudioEndpoint for class 1.0 streaming.
    ConfigBuilder &Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket,
                            uint8_t interval);
    // The 9-byte endpoint of class 1.0 streaming interfaces.
    ConfigBuilder &AudioEndpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket,
                                 uint8_t interval, uint8_t refresh = 0, uint8_t synchAddress = 0);
    // HID class descriptor that announces a report descriptor of the given length; the family-A
    // fixture passes 52.
    ConfigBuilder &Hid(uint16_t reportDescriptorLength);
    // Lets fixtures write descriptors whose own bLength or contents are wrong, for example a zero
    // length or a count that does not match the bytes that follow.
    ConfigBuilder &Raw(const Bytes &descriptor);     // taken as is

    // Class 1.0 AudioControl.
    ConfigBuilder &Uac1Header(std::initializer_list<uint8_t> streamingInterfaces);
    // id is the terminal ID that units name as their source, type is wTerminalType, and channels
    // and channelConfig describe the output cluster.
    ConfigBuilder &Uac1InputTerminal(uint8_t id, uint16_t type, uint8_t channels,
                                     uint16_t channelConfig, uint8_t assocTerminal = 0);
    // source is the ID of the terminal or unit that feeds this terminal.
    ConfigBuilder &Uac1OutputTerminal(uint8_t id, uint16_t type, uint8_t source,
                                      uint8_t assocTerminal = 0);
    // The sources list gives the input pins in order, and controls is copied as the bmControls
    // bitmap bytes.
    ConfigBuilder &Uac1Mixer(uint8_t id, std::initializer_list<uint8_t> sources, uint8_t channels,
                             uint16_t channelConfig, const Bytes &controls);
    // One input pin per list entry, in the order given; repeated IDs are kept as they are.
    ConfigBuilder &Uac1Selector(uint8_t id, std::initializer_list<uint8_t> sources);
    // bmaControls[0] is the master, then one per logical channel; each controlSize bytes.
    ConfigBuilder &Uac1FeatureUnit(uint8_t id, uint8_t source, uint8_t controlSize,
                                   std::initializer_list<uint32_t> bmaControls);
    ConfigBuilder &Uac1Processing(uint8_t id, uint16_t processType,
                                  std::initializer_list<uint8_t> sources);
    ConfigBuilder &Uac1Extension(uint8_t id, uint16_t extensionCode,
                                 std::initializer_list<uint8_t> sources);

    // Class 2.0 AudioControl.
    ConfigBuilder &Uac2Header(uint8_t category = 0x08, uint8_t controls = 0);
    // Clock entity; the fixtures give it ID 41 and refer to that ID from terminals and clock
    // selectors.
    ConfigBuilder &Uac2ClockSource(uint8_t id, uint8_t attributes, uint8_t controls,
                                   uint8_t assocTerminal = 0);
    ConfigBuilder &Uac2ClockSelector(uint8_t id, std::initializer_list<uint8_t> sources);
    // Unlike the 1.0 form, this takes the ID of the clock entity and a 32-bit channel
    // configuration.
    ConfigBuilder &Uac2InputTerminal(uint8_t id, uint16_t type, uint8_t clock, uint8_t channels,
                                     uint32_t channelConfig, uint16_t controls = 0);
    ConfigBuilder &Uac2OutputTerminal(uint8_t id, uint16_t type, uint8_t source, uint8_t clock,
                                      uint16_t controls = 0);
    // Each bmaControls entry is a 4-byte bitmap, with the master first and then one per channel.
    ConfigBuilder &Uac2FeatureUnit(uint8_t id, uint8_t source,
                                   std::initializer_list<uint32_t> bmaControls);
    ConfigBuilder &Uac2Selector(uint8_t id, std::initializer_list<uint8_t> sources,
                                uint8_t controls = 0x03);
    ConfigBuilder &Uac2Mixer(uint8_t id, std::initializer_list<uint8_t> sources, uint8_t channels,
                             uint32_t channelConfig, const Bytes &mixerControls);
    ConfigBuilder &Uac2Extension(uint8_t id, std::initializer_list<uint8_t> sources,
                                 uint8_t channels, uint32_t channelConfig);

    // Class 1.0 AudioStreaming.
    ConfigBuilder &Uac1AsGeneral(uint8_t terminalLink, uint16_t formatTag, uint8_t delay = 1);
    ConfigBuilder &Uac1FormatTypeI(uint8_t channels, uint8_t subframe, uint8_t bits,
                                   std::initializer_list<uint32_t> rates);
    ConfigBuilder &Uac1FormatTypeIContinuous(uint8_t channels, uint8_t subframe, uint8_t bits,
                                             uint32_t lower, uint32_t upper);
    ConfigBuilder &Uac1FormatTypeII(uint16_t maxBitRate, uint16_t samplesPerFrame,
                                    std::initializer_list<uint32_t> rates);
    ConfigBuilder &Uac1FormatTypeIII(uint8_t channels, uint8_t subframe, uint8_t bits,
                                     std::initializer_list<uint32_t> rates);
    // bmAttributes bit 0: sampling frequency control.
    ConfigBuilder &Uac1CsEndpoint(uint8_t attributes, uint8_t lockDelayUnits = 0,
                                  uint16_t lockDelay = 0);

    // Class 2.0 AudioStreaming.
    ConfigBuilder &Uac2AsGeneral(uint8_t terminalLink, uint8_t controls, uint8_t formatType,
                                 uint32_t formats, uint8_t channels, uint32_t channelConfig);
    // subslot is the number of bytes per sample container and bits is the resolution used inside
    // it.
    ConfigBuilder &Uac2FormatTypeI(uint8_t subslot, uint8_t bits);
    ConfigBuilder &Uac2CsEndpoint(uint8_t attributes = 0, uint8_t controls = 0);

    // The finished configuration.
    Bytes Build(uint8_t configurationValue = 1, uint8_t attributes = 0x80,
                uint8_t maxPower = 50) const;

private:
    // Every typed method ends here. It writes the length and type header in front of body, so
    // bLength always matches the bytes appended.
    ConfigBuilder &Append(uint8_t type, const Bytes &body);
    Bytes m_body;   // every descriptor after the configuration descriptor
};

// Collects the device descriptor's fields and the string descriptors. Build then pairs them with
// one configuration to produce the DeviceDescriptors served at enumeration.
class DeviceBuilder {
public:
    DeviceBuilder(uint16_t vendorId, uint16_t productId);

    DeviceBuilder &HighSpeed(bool high = true);
    // The class 2.0 fixtures pass 0xEF, 0x02, 0x01, the device class triple that announces
    // interface association descriptors.
    DeviceBuilder &Class(uint8_t cls, uint8_t sub, uint8_t proto);
    // Stores the string at index and makes iManufacturer point to it. Product does the same for
    // iProduct, at index 2 by default.
    DeviceBuilder &Manufacturer(const std::u16string &text, uint8_t index = 1);
    DeviceBuilder &Product(const std::u16string &text, uint8_t index = 2);
    // Adds a string that no device field points to; the fixtures use it for index 0x50.
    DeviceBuilder &String(uint8_t index, const std::u16string &text);
    // content becomes the descriptor body as given, without UTF-16 encoding, for byte sequences
    // that are not plain text.
    DeviceBuilder &RawString(uint8_t index, const Bytes &content);
    DeviceBuilder &ReleaseNumber(uint16_t bcdDevice);

    DeviceDescriptors Build(const ConfigBuilder &configuration) const;
    DeviceDescriptors Build(const Bytes &configuration) const;

private:
    uint16_t m_vendorId, m_productId;
    // bcdDevice stays 1.00 unless ReleaseNumber changes it.
    uint16_t m_bcdDevice = 0x0100;
    uint8_t m_class = 0, m_subClass = 0, m_protocol = 0;
    // Zero means no string; only Manufacturer and Product set these.
    uint8_t m_iManufacturer = 0, m_iProduct = 0;
    bool m_highSpeed = false;
    // Keyed by string index, so a second call with the same index replaces the first.
    std::map<uint8_t, Bytes> m_strings;
};

} // namespace usbsim
