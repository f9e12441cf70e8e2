/*
 * Builds raw USB descriptor bytes for a simulated device. ConfigBuilder appends standard and
 * audio-class descriptors, each prefixed with bLength and bDescriptorType, into one body. Its
 * Build then fills in the fields that depend on what follows: each interface's endpoint count, the
 * AudioControl header's total length, and the configuration's interface count and total length.
 * DeviceBuilder collects the device fields and string descriptors and joins them with a built
 * configuration into DeviceDescriptors. Multi-byte fields are written little-endian, and any
 * descriptor over 255 bytes throws invalid_argument.
 */
#include "DescriptorBuilder.h"

#include <algorithm>
#include <stdexcept>

namespace usbsim {

namespace {

// Low byte first; e.g. 0x0200 is written as 00 02.
void Put16(Bytes &b, uint32_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
// Three bytes, low first, with the top byte dropped; e.g. 48000 (0x00BB80) becomes 80 BB 00.
void Put24(Bytes &b, uint32_t v)
{
    Put16(b, v);
    b.push_back(uint8_t(v >> 16));
}
void Put32(Bytes &b, uint32_t v)
{
    Put16(b, v);
    Put16(b, v >> 16);
}
// Writes the low n bytes of v, low first; n = 0 writes nothing.
void PutN(Bytes &b, uint32_t v, uint8_t n)
{
    for (uint8_t i = 0; i < n; i++) {
        b.push_back(uint8_t(v >> (8 * i)));
    }
}
// A count byte, truncated to 8 bits, followed by the ids.
void PutList(Bytes &b, std::initializer_list<uint8_t> ids)
{
    b.push_back(uint8_t(ids.size()));
    b.insert(b.end(), ids.begin(), ids.end());
}

constexpr uint8_t kCsInterface = 0x24;
constexpr uint8_t kCsEndpoint = 0x25;

} // namespace

// Each UTF-16 unit becomes two bytes, low first, with no terminator.
Bytes StringDescriptor(const std::u16string &text)
{
    Bytes content;
    for (char16_t c : text) {
        Put16(content, c);
    }
    return RawStringDescriptor(content);
}

Bytes RawStringDescriptor(const Bytes &content)
{
    // bLength is one byte, so content is capped at 253 bytes. A 126-character string gives 252 + 2
    // = 254 and passes; 127 characters would need 256 and throws.
    if (content.size() + 2 > 255) {
        throw std::invalid_argument("string descriptor longer than 255 bytes");
    }
    Bytes d{uint8_t(content.size() + 2), USB_STRING_DESCRIPTOR_TYPE};
    d.insert(d.end(), content.begin(), content.end());
    return d;
}

DeviceDescriptors &DeviceDescriptors::Patch(size_t offset, const Bytes &bytes)
{
    // Only the first configuration is patched, and at() throws out_of_range if there is none. The
    // whole range must lie inside it, and *this is returned so patches chain.
    Bytes &config = configurations.at(0);
    if (offset + bytes.size() > config.size()) {
        throw std::out_of_range("patch beyond the configuration");
    }
    std::copy(bytes.begin(), bytes.end(), config.begin() + offset);
    return *this;
}

// Every builder method ends here, so bLength always counts the two prefix bytes; e.g. a 7-byte
// body gets bLength 9.
ConfigBuilder &ConfigBuilder::Append(uint8_t type, const Bytes &body)
{
    if (body.size() + 2 > 255) {
        throw std::invalid_argument("descriptor longer than 255 bytes");
    }
    m_body.push_back(uint8_t(body.size() + 2));
    m_body.push_back(type);
    m_body.insert(m_body.end(), body.begin(), body.end());
    return *this;
}

// Bytes are copied as given with no prefix added. Build's walk will still read their first byte as
// a bLength.
ConfigBuilder &ConfigBuilder::Raw(const Bytes &descriptor)
{
    m_body.insert(m_body.end(), descriptor.begin(), descriptor.end());
    return *this;
}

ConfigBuilder &ConfigBuilder::Iad(uint8_t first, uint8_t count, uint8_t cls, uint8_t sub,
                                  uint8_t proto)
{
    // bFirstInterface, bInterfaceCount, class, subclass and protocol, followed by iFunction 0.
    return Append(USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE, {first, count, cls, sub, proto, 0});
}

ConfigBuilder &ConfigBuilder::Interface(uint8_t number, uint8_t alt, uint8_t cls, uint8_t sub,
                                        uint8_t proto, uint8_t iInterface)
{
    // bNumEndpoints is counted when the configuration is built.
    return Append(USB_INTERFACE_DESCRIPTOR_TYPE, {number, alt, 0, cls, sub, proto, iInterface});
}

ConfigBuilder &ConfigBuilder::Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket,
                                       uint8_t interval)
{
    // bEndpointAddress, bmAttributes, wMaxPacketSize and bInterval make a 7-byte descriptor.
    Bytes b{address, attributes};
    Put16(b, maxPacket);
    b.push_back(interval);
    return Append(USB_ENDPOINT_DESCRIPTOR_TYPE, b);
}

ConfigBuilder &ConfigBuilder::AudioEndpoint(uint8_t address, uint8_t attributes,
                                            uint16_t maxPacket, uint8_t interval, uint8_t refresh,
                                            uint8_t synchAddress)
{
    // The audio endpoint adds bRefresh and bSynchAddress, for 9 bytes in all.
    Bytes b{address, attributes};
    Put16(b, maxPacket);
    b.push_back(interval);
    b.push_back(refresh);
    b.push_back(synchAddress);
    return Append(USB_ENDPOINT_DESCRIPTOR_TYPE, b);
}

ConfigBuilder &ConfigBuilder::Hid(uint16_t reportDescriptorLength)
{
    Bytes b;
    // bcdHID 1.11, then a single report descriptor entry carrying the given length. 0x21 is the
    // HID class descriptor type.
    Put16(b, 0x0111);
    b.push_back(0);      // country
    b.push_back(1);      // one class descriptor
    b.push_back(0x22);   // report descriptor
    Put16(b, reportDescriptorLength);
    return Append(0x21, b);
}

ConfigBuilder &ConfigBuilder::Uac1Header(std::initializer_list<uint8_t> streamingInterfaces)
{
    // Subtype 0x01 with bcdADC 1.00. The streaming interfaces become the collection count and the
    // interface numbers. With one interface the body is 7 bytes and bLength is 9.
    Bytes b{0x01};
    Put16(b, 0x0100);
    Put16(b, 0);   // wTotalLength, computed at Build
    PutList(b, streamingInterfaces);
    return Append(kCsInterface, b);
}

ConfigBuilder &ConfigBuilder::Uac1InputTerminal(uint8_t id, uint16_t type, uint8_t channels,
                                                uint16_t channelConfig, uint8_t assocTerminal)
{
    // Subtype 0x02. The two trailing zeros are the channel-names and terminal string indexes.
    Bytes b{0x02, id};
    Put16(b, type);
    b.push_back(assocTerminal);
    b.push_back(channels);
    Put16(b, channelConfig);
    b.push_back(0);
    b.push_back(0);
    return Append(kCsInterface, b);
}

ConfigBuilder &ConfigBuilder::Uac1OutputTerminal(uint8_t id, uint16_t type, uint8_t source,
                                                 uint8_t assocTerminal)
{
    Bytes b{0x03, id};
    Put16(b, type);
    b.push_back(assocTerminal);
    b.push_back(source);
    b.push_back(0);
    return Append(kCsInterface, b);
}

ConfigBuilder &ConfigBuilder::Uac1Mixer(uint8_t id, std::initializer_list<uint8_t> sources,
                                        uint8_t channels, uint16_t channelConfig,
                                        const Bytes &controls)
{
    // The controls bytes are inserted as given. The zero before them is the channel-names index,
    // and the zero after them is the mixer's string index.
    Bytes b{0x04, id};
    PutList(b, sources);
    b.push_back(channels);
    Put16(b, channelConfig);
    b.push_back(0);
    b.insert(b.end(), controls.begin(), controls.end());
    b.push_back(0);
    return Append(kCsInterface, b);
}

ConfigBuilder &ConfigBuilder::Uac1Selector(uint8_t id, std::initializer_list<uint8_t> sources)
{
    Bytes b{0x05, id};
    PutList(b, sources);
    b.push_back(0);
    return Append(kCsInterface, b);
}

// Each bmaControls entry takes controlSize bytes, low first, master entry first. For example,
// controlSize 1 with {0x01, 0x02} writes 01 02 before the trailing string index.
ConfigBuilder &ConfigBuilder::Uac1FeatureUnit(uint8_t id, uint8_t source, uint8_t controlSize,
                                              std::initializer_list<uint32_t> bmaControls)
{
    Bytes b{0x06, id, source, controlSize};
    for (uint32_t controls : bmaControls) {
        PutN(b, controls, controlSize);
    }
    b.push_back(0);
    return Append(kCsInterface, b);
}

ConfigBuilder &ConfigBuilder::Uac1Processing(uint8_t id, uint16_t processType,
                                             std::initializer_list<uint8_t> sources)
{
    // After the sources comes a fixed tail: two channels with wChannelConfig 0x0003, no channel
    // names, a one-byte control field with only enable set, and no string.
    Bytes b{0x07, id};
    Put16(b, processType);
    PutList(b, sources);
    b.push_back(2);
    Put16(b, 0x3);
    b.push_back(0);
    b.push_back(1);   // bControlSize
    b.push_back(1);   // enable
    b.push_back(0);
    return Append(kCsInterface, b);
}

ConfigBuilder &ConfigBuilder::Uac1Extension(uint8_t id, uint16_t extensionCode,
                                            std::initializer_list<uint8_t> sources)
{
    Bytes b{0x08, id};
    Put16(b, extensionCode);
    PutList(b, sources);
    b.push_back(2);
    Put16(b, 0x3);
    b.push_back(0);
    b.push_back(1);
    b.push_back(1);
    b.push_back(0);
    return Append(kCsInterface, b);
}

// bcdADC 2.00, and here bCategory sits before wTotalLength. That is why Build writes the total one
// byte further along for version 2.0.
ConfigBuilder &ConfigBuilder::Uac2Header(uint8_t category, uint8_t controls)
{
    Bytes b{0x01};
    Put16(b, 0x0200);
    b.push_back(category);
    Put16(b, 0);   // wTotalLength, computed at Build
    b.push_back(controls);
    return Append(kCsInterface, b);
}

ConfigBuilder &ConfigBuilder::Uac2ClockSource(uint8_t id, uint8_t attributes, uint8_t controls,
                                              uint8_t assocTerminal)
{
    return Append(kCsInterface, {0x0A, id, attributes, controls, assocTerminal, 0});
}

ConfigBuilder &ConfigBuilder::Uac2ClockSelector(uint8_t id, std::initializer_list<uint8_t> sources)
{
    Bytes b{0x0B, id};
    PutList(b, sources);
    b.push_back(0x03);
    b.push_back(0);
    return Append(kCsInterface, b);
}

ConfigBuilder &ConfigBuilder::Uac2InputTerminal(uint8_t id, uint16_t type, uint8_t clock,
                                                uint8_t channels, uint32_t channelConfig,
                                                uint16_t controls)
{
    // bAssocTerminal 0 and the channel-names index 0 are fixed. The controls are written as 16
    // bits, and the trailing zero is iTerminal.
    Bytes b{0x02, id};
    Put16(b, type);
    b.push_back(0);
    b.push_back(clock);
    b.push_back(channels);
    Put32(b, channelConfig);
    b.push_back(0);
    Put16(b, controls);
    b.push_back(0);
    return Append(kCsInterface, b);
}

ConfigBuilder &ConfigBuilder::Uac2OutputTerminal(uint8_t id, uint16_t type, uint8_t source,
                                                 uint8_t clock, uint16_t controls)
{
    Bytes b{0x03, id};
    Put16(b, type);
    b.push_back(0);
    b.push_back(source);
    b.push_back(clock);
    Put16(b, controls);
    b.push_back(0);
    return Append(kCsInterface, b);
}

ConfigBuilder &ConfigBuilder::Uac2FeatureUnit(uint8_t id, uint8_t source,
                                              std::initializer_list<uint32_t> bmaControls)
{
    Bytes b{0x06, id, source};
    for (uint32_t controls : bmaControls) {
        Put32(b, controls);
    }
    b.push_back(0);
    return Append(kCsInterface, b);
}

ConfigBuilder &ConfigBuilder::Uac2Selector(uint8_t id, std::initializer_list<uint8_t> sources,
                                           uint8_t controls)
{
    Bytes b{0x05, id};
    PutList(b, sources);
    b.push_back(controls);
    b.push_back(0);
    return Append(kCsInterface, b);
}

ConfigBuilder &ConfigBuilder::Uac2Mixer(uint8_t id, std::initializer_list<uint8_t> sources,
                                        uint8_t channels, uint32_t channelConfig,
                                        const Bytes &mixerControls)
{
    Bytes b{0x04, id};
    PutList(b, sources);
    b.push_back(channels);
    Put32(b, channelConfig);
    b.push_back(0);
    b.insert(b.end(), mixerControls.begin(), mixerControls.end());
    b.push_back(0);
    b.push_back(0);
    return Append(kCsInterface, b);
}

ConfigBuilder &ConfigBuilder::Uac2Extension(uint8_t id, std::initializer_list<uint8_t> sources,
                                            uint8_t channels, uint32_t channelConfig)
{
    Bytes b{0x09, id};
    Put16(b, 0);
    PutList(b, sources);
    b.push_back(channels);
    Put32(b, channelConfig);
    b.push_back(0);
    b.push_back(0x03);
    b.push_back(0);
    return Append(kCsInterface, b);
}

ConfigBuilder &ConfigBuilder::Uac1AsGeneral(uint8_t terminalLink, uint16_t formatTag,
                                            uint8_t delay)
{
    Bytes b{0x01, terminalLink, delay};
    Put16(b, formatTag);
    return Append(kCsInterface, b);
}

ConfigBuilder &ConfigBuilder::Uac1FormatTypeI(uint8_t channels, uint8_t subframe, uint8_t bits,
                                              std::initializer_list<uint32_t> rates)
{
    // Format type 1, then channels, subframe size, bit resolution, and the count of discrete
    // rates, each rate in three bytes. For example, {44100, 48000} gives a 12-byte body and
    // bLength 14.
    Bytes b{0x02, 0x01, channels, subframe, bits, uint8_t(rates.size())};
    for (uint32_t rate : rates) {
        Put24(b, rate);
    }
    return Append(kCsInterface, b);
}

ConfigBuilder &ConfigBuilder::Uac1FormatTypeIContinuous(uint8_t channels, uint8_t subframe,
                                                        uint8_t bits, uint32_t lower,
                                                        uint32_t upper)
{
    // A rate count of 0 marks a continuous range: the lower bound, then the upper bound.
    Bytes b{0x02, 0x01, channels, subframe, bits, 0};
    Put24(b, lower);
    Put24(b, upper);
    return Append(kCsInterface, b);
}

ConfigBuilder &ConfigBuilder::Uac1FormatTypeII(uint16_t maxBitRate, uint16_t samplesPerFrame,
                                               std::initializer_list<uint32_t> rates)
{
    Bytes b{0x02, 0x02};
    Put16(b, maxBitRate);
    Put16(b, samplesPerFrame);
    b.push_back(uint8_t(rates.size()));
    for (uint32_t rate : rates) {
        Put24(b, rate);
    }
    return Append(kCsInterface, b);
}

ConfigBuilder &ConfigBuilder::Uac1FormatTypeIII(uint8_t channels, uint8_t subframe, uint8_t bits,
                                                std::initializer_list<uint32_t> rates)
{
    Bytes b{0x02, 0x03, channels, subframe, bits, uint8_t(rates.size())};
    for (uint32_t rate : rates) {
        Put24(b, rate);
    }
    return Append(kCsInterface, b);
}

ConfigBuilder &ConfigBuilder::Uac1CsEndpoint(uint8_t attributes, uint8_t lockDelayUnits,
                                             uint16_t lockDelay)
{
    Bytes b{0x01, attributes, lockDelayUnits};
    Put16(b, lockDelay);
    return Append(kCsEndpoint, b);
}

ConfigBuilder &ConfigBuilder::Uac2AsGeneral(uint8_t terminalLink, uint8_t controls,
                                            uint8_t formatType, uint32_t formats,
                                            uint8_t channels, uint32_t channelConfig)
{
    // The formats bitmap and channel configuration are written as 32 bits; the trailing zero is
    // the channel-names index.
    Bytes b{0x01, terminalLink, controls, formatType};
    Put32(b, formats);
    b.push_back(channels);
    Put32(b, channelConfig);
    b.push_back(0);
    return Append(kCsInterface, b);
}

ConfigBuilder &ConfigBuilder::Uac2FormatTypeI(uint8_t subslot, uint8_t bits)
{
    return Append(kCsInterface, {0x02, 0x01, subslot, bits});
}

ConfigBuilder &ConfigBuilder::Uac2CsEndpoint(uint8_t attributes, uint8_t controls)
{
    return Append(kCsEndpoint, {0x01, attributes, controls, 0, 0, 0});
}

// Works on a copy of m_body, so the builder is left unchanged and can be built again.
Bytes ConfigBuilder::Build(uint8_t configurationValue, uint8_t attributes, uint8_t maxPower) const
{
    Bytes body = m_body;
    std::vector<uint8_t> interfaceNumbers;
    size_t lastInterface = SIZE_MAX;
    size_t acHeader = SIZE_MAX;
    bool inAudioControl = false;

    // Steps from descriptor to descriptor by bLength. It stops at a length below 2, which would
    // not advance, or when fewer than two bytes remain.
    for (size_t p = 0; p + 2 <= body.size() && body[p] >= 2; p += body[p]) {
        uint8_t type = body[p + 1];
        // An interface number is counted once across its alternate settings, so interface 0 plus
        // interface 1 in alternates 0 and 1 gives bNumInterfaces 2. Class 1, subclass 1 marks
        // AudioControl.
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE && body[p] >= 9) {
            lastInterface = p;
            if (std::find(interfaceNumbers.begin(), interfaceNumbers.end(), body[p + 2]) ==
                interfaceNumbers.end()) {
                interfaceNumbers.push_back(body[p + 2]);
            }
            inAudioControl = body[p + 5] == 1 && body[p + 6] == 1;
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && lastInterface != SIZE_MAX) {
            // Each endpoint raises bNumEndpoints (offset 4) of the latest interface. Endpoints
            // that come before any interface are not counted.
            body[lastInterface + 4]++;
        }

        // The AudioControl header counts itself and every class descriptor behind it.
        if (inAudioControl && type == kCsInterface && body[p + 2] == 0x01) {
            acHeader = p;
        }
        // The header's span ends at the first descriptor that is not class-specific interface, or
        // at the body's end if that comes first. For example, a 9-byte header followed by 12-, 13-
        // and 9-byte units and then an interface gives wTotalLength 43.
        if (acHeader != SIZE_MAX && (type != kCsInterface || p + body[p] == body.size())) {
            size_t end = type == kCsInterface ? p + body[p] : p;
            size_t total = end - acHeader;
            // wTotalLength follows bcdADC, and in version 2.0 also bCategory.
            size_t at = body[acHeader + 4] >= 0x02 ? 6 : 5;
            body[acHeader + at] = uint8_t(total);
            body[acHeader + at + 1] = uint8_t(total >> 8);
            // Clearing the mark means a later AudioControl header starts a count of its own.
            acHeader = SIZE_MAX;
        }
    }

    // wTotalLength counts the 9-byte header plus the body. bNumInterfaces is the number of
    // distinct interface numbers seen, and iConfiguration is 0.
    Bytes config{9, USB_CONFIGURATION_DESCRIPTOR_TYPE};
    Put16(config, uint32_t(9 + body.size()));
    config.push_back(uint8_t(interfaceNumbers.size()));
    config.push_back(configurationValue);
    config.push_back(0);
    config.push_back(attributes);
    config.push_back(maxPower);
    config.insert(config.end(), body.begin(), body.end());
    return config;
}

DeviceBuilder::DeviceBuilder(uint16_t vendorId, uint16_t productId)
    : m_vendorId(vendorId), m_productId(productId)
{
}

DeviceBuilder &DeviceBuilder::HighSpeed(bool high)
{
    m_highSpeed = high;
    return *this;
}

DeviceBuilder &DeviceBuilder::Class(uint8_t cls, uint8_t sub, uint8_t proto)
{
    m_class = cls;
    m_subClass = sub;
    m_protocol = proto;
    return *this;
}

// Records the index for the device descriptor and stores the text under that index. A later call
// with the same index replaces the string.
DeviceBuilder &DeviceBuilder::Manufacturer(const std::u16string &text, uint8_t index)
{
    m_iManufacturer = index;
    return String(index, text);
}

DeviceBuilder &DeviceBuilder::Product(const std::u16string &text, uint8_t index)
{
    m_iProduct = index;
    return String(index, text);
}

DeviceBuilder &DeviceBuilder::String(uint8_t index, const std::u16string &text)
{
    // StringDescriptor throws for text over 126 characters. Reusing an index replaces the earlier
    // descriptor.
    m_strings[index] = StringDescriptor(text);
    return *this;
}

DeviceBuilder &DeviceBuilder::RawString(uint8_t index, const Bytes &content)
{
    m_strings[index] = RawStringDescriptor(content);
    return *this;
}

DeviceBuilder &DeviceBuilder::ReleaseNumber(uint16_t bcdDevice)
{
    m_bcdDevice = bcdDevice;
    return *this;
}

DeviceDescriptors DeviceBuilder::Build(const ConfigBuilder &configuration) const
{
    return Build(configuration.Build());
}

// The configuration bytes are used exactly as given, so a hand-made or patched configuration
// passes through unchanged.
DeviceDescriptors DeviceBuilder::Build(const Bytes &configuration) const
{
    DeviceDescriptors descriptors;
    Bytes &d = descriptors.device;
    d = {18, USB_DEVICE_DESCRIPTOR_TYPE};
    // bcdUSB is 2.00 for high speed and 1.10 otherwise. bMaxPacketSize0 is 64, the serial-number
    // index is 0, and there is one configuration.
    Put16(d, m_highSpeed ? 0x0200 : 0x0110);
    d.push_back(m_class);
    d.push_back(m_subClass);
    d.push_back(m_protocol);
    d.push_back(64);
    Put16(d, m_vendorId);
    Put16(d, m_productId);
    Put16(d, m_bcdDevice);
    d.push_back(m_iManufacturer);
    d.push_back(m_iProduct);
    d.push_back(0);
    d.push_back(1);
    descriptors.configurations.push_back(configuration);
    descriptors.strings = m_strings;
    // Index 0 is always the language list, replacing anything stored there. The language id 0x0409
    // is written low byte first.
    descriptors.strings[0] = RawStringDescriptor({0x09, 0x04});   // LANGID list: English (US)
    descriptors.speed = m_highSpeed ? Speed::High : Speed::Full;
    return descriptors;
}

} // namespace usbsim
