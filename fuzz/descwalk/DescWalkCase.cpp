//
// DescWalkCase.cpp: a configuration descriptor through the start's checks and walks, on the kept
// system.
//
#include "DescWalkCase.h"

#include "common/FuzzCase.h"
#include "common/KeptSystem.h"
#include "descriptors/DescriptorCase.h"

#include "config/BuildConfig.h"
#include "usb/device/UsbDescriptors.h"
#include "usb/function/AudioFunctionChoice.h"
#include "usb/function/FamilyADescriptorRebuild.h"
#include "usb/stream/StreamDescriptors.h"

#include <host/Pool.h>

#include <cstring>
#include <vector>

namespace descwalkfuzz {

namespace {

// Bits 1-3 mean the same as in the descriptors harness's options, so corpora carry over; bit 6
// makes every string read fail.
enum : uint8_t {
    OptionIdShift = 1,
    OptionIdMask = 0x0E,
    OptionStringsFail = 0x40,
};

// The harness's copies of what the device sent, on pages of their own: a read past the bytes
// faults at once.
const ULONG kBufferTag = host::pool::Tag("FzDw");

// The served bytes and the string behaviour ReadString answers from; RunCase passes it as the
// callback's context.
struct Device {
    std::vector<uint8_t> configuration;
    usbsim::Bytes identification;  // empty: no string
    bool stringsFail = false;
};

// Answers a string request as the device would: the identification string at its indices (the
// driver reads 0x50, then 0x32), at most Length bytes of it.
NTSTATUS ReadString(PVOID context, PURB urb, UCHAR index, PVOID buffer, ULONG length)
{
    // Copies min(length, size) bytes. Example: a 26-byte identification string asked for with
    // length 10 returns its first 10 bytes, and TransferBufferLength reports 10.
    const Device &device = *static_cast<const Device *>(context);
    if (device.stringsFail || device.identification.empty() || (index != 0x50 && index != 0x32)) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG count = ULONG(std::min<size_t>(length, device.identification.size()));
    memcpy(buffer, device.identification.data(), count);
    urb->UrbControlDescriptorRequest.TransferBufferLength = count;
    return STATUS_SUCCESS;
}

// True only when [p, p + size) lies inside the first wTotalLength bytes of the configuration.
bool Within(const void *p, size_t size, const PUSB_CONFIGURATION_DESCRIPTOR configuration)
{
    const uint8_t *begin = reinterpret_cast<const uint8_t *>(configuration);
    const uint8_t *at = static_cast<const uint8_t *>(p);
    return at >= begin && at + size <= begin + configuration->wTotalLength;
}

// The configuration's reads as ReadDescriptors makes them; null when a check refused it.
PUSB_CONFIGURATION_DESCRIPTOR Read(const std::vector<uint8_t> &served, std::string *failure)
{
    // Repeats the two-stage read: a header read, then a full read sized by the header's
    // wTotalLength, each followed by the driver's own check.
    USB_CONFIGURATION_DESCRIPTOR header = {};
    if (served.empty()) {
        return nullptr;
    }
    // The header read moves at most sizeof(header) bytes. A 5-byte serve gives transferred 5, and
    // CheckConfigurationHeader decides what that short read means.
    ULONG transferred = ULONG(std::min<size_t>(served.size(), sizeof(header)));
    memcpy(&header, served.data(), transferred);
    if (!NT_SUCCESS(CheckConfigurationHeader(&header, transferred))) {
        return nullptr;
    }
    ULONG allocated = header.wTotalLength;
    // The buffer uses kBufferTag, so it sits on the guarded pages set up in RunCase, and it is
    // zeroed so bytes the device never sent read as zero.
    auto configuration = PUSB_CONFIGURATION_DESCRIPTOR(ExAllocatePoolWithTag(NonPagedPoolNx, allocated, kBufferTag));
    if (configuration == nullptr) {
        return nullptr;
    }
    RtlZeroMemory(configuration, allocated);
    // The device may serve more or fewer bytes than wTotalLength. A 100-byte serve against a
    // wTotalLength of 60 copies 60.
    transferred = ULONG(std::min<size_t>(served.size(), allocated));
    memcpy(configuration, served.data(), transferred);
    if (!NT_SUCCESS(CheckConfigurationDescriptor(configuration, allocated, transferred, header.wTotalLength))) {
        ExFreePoolWithTag(configuration, kBufferTag);
        return nullptr;
    }
    // The broken promise is recorded but the buffer is still returned, so RunCase frees it and
    // reports this failure ahead of the later checks.
    if (configuration->wTotalLength > transferred) {
        *failure = "a kept configuration claims " + std::to_string(configuration->wTotalLength) + " bytes of " +
                   std::to_string(transferred) + " read";
    }
    return configuration;
}

std::string DefaultInterfaces(PUSB_CONFIGURATION_DESCRIPTOR configuration)
{
    ULONG count = configuration->bNumInterfaces;
    // One spare entry beyond count, as a null-terminated USBD interface list needs. A found value
    // above count is reported before any entry is read.
    std::vector<USBD_INTERFACE_LIST_ENTRY> list(count + 1);
    ULONG found = FindDefaultInterfaces(configuration, list.data(), count);
    if (found > count) {
        return "more default interfaces found than asked for";
    }
    for (ULONG i = 0; i < found; i++) {
        if (!Within(list[i].InterfaceDescriptor, sizeof(USB_INTERFACE_DESCRIPTOR), configuration)) {
            return "a default interface outside the configuration";
        }
    }
    return std::string();
}

std::string StreamingLookups(PUSB_CONFIGURATION_DESCRIPTOR configuration)
{
    // The endpoint counter is shared across every interface and alternate, so the whole lookup
    // takes at most 256 endpoint steps even if a walk never returns null.
    int endpoints = 0;
    for (ULONG number = 0; number < 8; number++) {
        for (ULONG alternate = 0; alternate < 8; alternate++) {
            PUSB_INTERFACE_DESCRIPTOR found = FindStreamingInterface(configuration, number, alternate);
            if (found == nullptr) {
                continue;
            }
            if (!Within(found, sizeof(USB_INTERFACE_DESCRIPTOR), configuration)) {
                return "a streaming interface outside the configuration";
            }
            for (PVOID after = found; endpoints < 256; endpoints++) {
                PUSB_ENDPOINT_DESCRIPTOR endpoint = NextEndpointDescriptor(configuration, after, TRUE);
                if (endpoint == nullptr) {
                    break;
                }
                // Each endpoint must lie strictly after the previous position, so a walk that
                // stands still or goes back is reported instead of repeating.
                if (!Within(endpoint, sizeof(USB_ENDPOINT_DESCRIPTOR), configuration) || endpoint <= after) {
                    return "an endpoint outside the configuration, or not after the last";
                }
                after = endpoint;
            }
        }
    }
    return std::string();
}

// The rewrite works on a copy, so the later free of the original is unaffected. Switch n is bit n
// of switchBits: 0x0005 turns on switches 0 and 2. A failed allocation skips the check without a
// failure.
std::string FamilyARewrite(PUSB_CONFIGURATION_DESCRIPTOR configuration, uint16_t switchBits)
{
    ULONG length = configuration->wTotalLength;
    auto copy = PUSB_CONFIGURATION_DESCRIPTOR(ExAllocatePoolWithTag(NonPagedPoolNx, length, kBufferTag));
    if (copy == nullptr) {
        return std::string();
    }
    memcpy(copy, configuration, length);
    UCHAR switches[BuildConfig::FamilyASwitchCount];
    for (size_t i = 0; i < BuildConfig::FamilyASwitchCount; i++) {
        switches[i] = UCHAR((switchBits >> i) & 1);
    }
    FAMILY_A_REBUILD outcome;
    std::string failure;
    // Only a successful rebuild is checked. The copy was allocated at the original wTotalLength,
    // so a larger one would describe bytes past the buffer.
    if (NT_SUCCESS(RebuildFamilyADescriptor(copy, switches, &outcome)) && copy->wTotalLength > length) {
        failure = "the family-A rewrite grew the configuration";
    }
    ExFreePoolWithTag(copy, kBufferTag);
    return failure;
}

} // namespace

std::string RunCase(const uint8_t *data, size_t size)
{
    fuzzcase::Input in(data, size);
    // Options come first, then the two switch bytes read by Word, then the configuration; a short
    // input leaves whatever Input yields for the missing fields.
    const uint8_t options = in.Byte();
    const uint16_t switches = in.Word();
    Device device;
    device.configuration = in.Rest();
    device.identification = descriptorfuzz::IdentificationStrings()[(options & OptionIdMask) >> OptionIdShift];
    device.stringsFail = (options & OptionStringsFail) != 0;

    return fuzzcase::InKeptSystem([&] {
        // The static's initializer runs once per process, on the first case, so the special tags
        // stay in force for every later case on the kept system.
        static bool special = (host::pool::SetSpecialTags({kBufferTag}), true);
        (void)special;
        std::string failure;
        PUSB_CONFIGURATION_DESCRIPTOR configuration = Read(device.configuration, &failure);
        if (configuration == nullptr) {
            return failure;
        }
        // Each check runs only while no failure is recorded, so the first broken promise is the
        // one reported.
        if (failure.empty()) {
            failure = DefaultInterfaces(configuration);
        }
        UCHAR controlInterface = 0;
        AUDIO_FUNCTION_CLASS functionClass;
        // Runs on every kept configuration whatever failure is recorded. Its outputs are not
        // looked at, so only crashes and verifier findings from it count.
        ChooseAudioFunctionClass(configuration, ReadString, &device, &controlInterface, &functionClass);
        if (failure.empty()) {
            failure = StreamingLookups(configuration);
        }
        if (failure.empty()) {
            failure = FamilyARewrite(configuration, switches);
        }
        // Freed on every path after Read returned a buffer, so tagged pool left behind points at
        // the code under test.
        ExFreePoolWithTag(configuration, kBufferTag);
        return failure;
    });
}

} // namespace descwalkfuzz
