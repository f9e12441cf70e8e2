//
// RequestRecorder.h: a filter between the driver and its USB device that notes every request the
// driver sends down (URBs and the query for the USB bus interface) with the number of stack
// locations of the request that carried it, and passes everything on unchanged.
//
// Attach it to the physical device object before the driver's AddDevice; it leaves the stack
// when the device is removed. Create and use it on a simulated thread while the system runs.
//
#pragma once

#include <wdm.h>
#include <usb.h>

#include <functional>
#include <string>

namespace usbaudio_sim {

struct RecordedRequest {
    std::string what;      // "GET_DESCRIPTOR type 2 index 0x00 length 9", "BUS_INTERFACE", ...
    CCHAR stackCount;      // stack locations of the IRP that carried it
};

class RequestRecorder {
public:
    using Observer = std::function<void(const RecordedRequest &)>;

    RequestRecorder(PDEVICE_OBJECT pdo, Observer observer);
    ~RequestRecorder();

    RequestRecorder(const RequestRecorder &) = delete;
    RequestRecorder &operator=(const RequestRecorder &) = delete;

private:
    void Leave();
    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp);
    void Note(const std::string &what, PIRP irp);
    static std::string DescribeUrb(PURB urb);

    Observer m_observer;
    PDRIVER_OBJECT m_driver = nullptr;
    PDEVICE_OBJECT m_device = nullptr;
    PDEVICE_OBJECT m_lower = nullptr;
};

} // namespace usbaudio_sim
