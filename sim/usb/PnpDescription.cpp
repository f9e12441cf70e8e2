/*
 * Builds the Plug and Play identity of a simulated USB device from its descriptor bytes alone.
 * Device and hardware ids come from the vendor, product and release fields, compatible ids from
 * the first audio-class interface, and names from the product and manufacturer string descriptors.
 * DeviceParametersKey then turns a finished description into its registry path.
 */
#include "PnpDescription.h"

#include <cstdio>

namespace usbsim {

namespace {

std::u16string Widen(const std::string &text)
{
    // Each byte becomes one UTF-16 unit unchanged, so only ASCII text keeps its meaning.
    return std::u16string(text.begin(), text.end());
}

std::u16string StringOf(const DeviceDescriptors &descriptors, uint8_t index)
{
    auto it = descriptors.strings.find(index);
    // Index 0 means no string, and a descriptor under 2 bytes lacks even its header, so each of
    // these yields an empty result.
    if (index == 0 || it == descriptors.strings.end() || it->second.size() < 2) {
        return {};
    }
    std::u16string text;
    const Bytes &d = it->second;
    // Characters are little-endian UTF-16 from byte 2 on, stopping at bLength (byte 0) or the end
    // of the data, whichever comes first; an odd trailing byte is dropped.
    for (size_t i = 2; i + 1 < d.size() && i + 1 < d[0]; i += 2) {
        text.push_back(char16_t(d[i] | d[i + 1] << 8));
    }
    return text;
}

} // namespace

host::io::DeviceDescription PnpDescription(const DeviceDescriptors &descriptors, unsigned instance)
{
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "USB\\VID_%04X&PID_%04X", descriptors.VendorId(), descriptors.ProductId());
    const std::string id = buffer;
    // bcdDevice sits in bytes 12 and 13, low byte first, so 0x0100 gives "&REV_0100".
    std::snprintf(buffer, sizeof(buffer), "&REV_%04X", unsigned(descriptors.device[12] | descriptors.device[13] << 8));
    const std::string revision = buffer;

    host::io::DeviceDescription d;
    d.deviceId = Widen(id);
    std::snprintf(buffer, sizeof(buffer), "5&1A2B3C&0&%u", instance);
    d.instanceId = Widen(buffer);
    d.hardwareIds = {Widen(id + revision), Widen(id)};

    // Class ids of the first audio interface.
    const Bytes &c = descriptors.configurations.at(0);
    // Walks descriptors by their own length from offset 0; a length under 2 ends the walk, because
    // stepping by it would never advance.
    for (size_t p = 0; p + 9 <= c.size() && c[p] >= 2; p += c[p]) {
        if (c[p + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && c[p + 5] == USB_DEVICE_CLASS_AUDIO) {
            std::snprintf(buffer, sizeof(buffer), "USB\\Class_%02X&SubClass_%02X&Prot_%02X", c[p + 5],
                          c[p + 6], c[p + 7]);
            std::string full = buffer;
            // From "USB\Class_01&SubClass_02&Prot_20" this gives that id, then
            // "USB\Class_01&SubClass_02", then "USB\Class_01".
            d.compatibleIds = {Widen(full), Widen(full.substr(0, full.rfind('&'))),
                               Widen(full.substr(0, full.find('&')))};
            break;
        }
    }
    d.description = StringOf(descriptors, descriptors.device[15]);
    if (d.description.empty()) {
        d.description = u"USB Audio Device";
    }
    d.manufacturer = StringOf(descriptors, descriptors.device[14]);
    return d;
}

} // namespace usbsim

std::u16string usbsim::DeviceParametersKey(const host::io::DeviceDescription &description)
{
    return u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\" + description.deviceId + u"\\" +
           description.instanceId + u"\\Device Parameters";
}
