//
// UsbDeviceModel.h: what the simulated host controller sees of a device on its port.
//
// The host controller owns the bus side (URBs, pipes, frames, completion); a device model
// answers control transfers (setup packet plus data stage), takes and gives isochronous packets
// per (micro)frame and has interrupt/bulk IN data ready or not. Models live in sim/.
//
#pragma once

#include <usb.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace host::usb {

enum class Speed { Full, High };

struct SetupPacket {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;

    bool IsIn() const { return (bmRequestType & 0x80) != 0; }
    uint8_t Type() const { return (bmRequestType >> 5) & 0x3; }       // standard, class, vendor
    uint8_t Recipient() const { return bmRequestType & 0x1F; }        // device, interface, ...
};

enum class ControlOutcome {
    Ack,          // data stage (IN: reply bytes, at most wLength) and status stage done
    Stall,        // the device stalled the request
    NoResponse,   // the device did not answer (transaction error)
    Hang,         // the request never completes; only cancellation ends it
};

struct ControlReply {
    ControlOutcome outcome = ControlOutcome::Ack;
    std::vector<uint8_t> data;   // IN only
};

// Where on the bus a packet travels: 1 ms frame number and microframe 0-7 (0 at full speed).
struct BusTime {
    uint32_t frame = 0;
    uint32_t microframe = 0;
};

struct IsoInPacket {
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    std::vector<uint8_t> data;   // may be longer than the room the host offered (overrun)
};

class UsbDeviceModel {
public:
    virtual ~UsbDeviceModel() = default;

    virtual Speed GetSpeed() const = 0;
    virtual const std::vector<uint8_t> &DeviceDescriptor() const = 0;
    // Every configuration, each exactly wTotalLength bytes.
    virtual const std::vector<uint8_t> &ConfigurationDescriptor(uint8_t index) const = 0;
    virtual uint8_t ConfigurationCount() const = 0;

    // A control transfer on the default pipe; standard requests (SET_CONFIGURATION,
    // SET_INTERFACE, GET_DESCRIPTOR, CLEAR_FEATURE) arrive here too.
    virtual ControlReply Control(const SetupPacket &setup, const std::vector<uint8_t> &out) = 0;

    // One isochronous OUT packet to endpoint address ep; returns the packet status.
    virtual USBD_STATUS IsoOut(uint8_t ep, BusTime when, const uint8_t *data, size_t length) = 0;
    // One isochronous IN packet from endpoint address ep with room bytes offered, into `packet`,
    // which comes with a success status and no data (the room of its data is reused).
    virtual void IsoIn(uint8_t ep, BusTime when, size_t room, IsoInPacket &packet) = 0;

    // Interrupt or bulk IN data waiting on endpoint ep; true and the bytes when there are some.
    virtual bool TakeInData(uint8_t ep, std::vector<uint8_t> &data, size_t room) = 0;
    virtual bool HasInData(uint8_t ep) const = 0;
    // The device stalls the next IN transaction on interrupt or bulk endpoint ep (then true,
    // once). A stall waiting counts as data for HasInData.
    virtual bool TakeInStall(uint8_t ep) { (void)ep; return false; }
    // Called (on the thread that made the data ready) when IN data becomes ready.
    virtual void SetInDataListener(std::function<void()> listener) = 0;

    // Port reset: the device returns to its power-on control state.
    virtual void PortReset() = 0;
};

} // namespace host::usb
