//
// SimpleBus: a stand-in bus driver that creates raw physical device objects.
//
// Its PDOs succeed the Plug and Play requests a bus driver must handle, report capabilities,
// accept every power state, and fail everything else. A PDO whose device was unplugged is deleted
// when its stack handles IRP_MN_REMOVE_DEVICE; the bus deletes any PDO left when it goes, unless
// the system it was created in has stopped meanwhile (its objects went with that system).
//
#pragma once

#include <wdm.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace sim::pnp {

class SimpleBus {
public:
    SimpleBus();
    ~SimpleBus();
    SimpleBus(const SimpleBus &) = delete;
    SimpleBus &operator=(const SimpleBus &) = delete;

    // A new physical device object of this bus.
    PDEVICE_OBJECT CreatePdo();
    // The device is gone: its PDO is deleted at the next removal request.
    void Unplug(PDEVICE_OBJECT pdo);

    // The minor functions of the Plug and Play requests the PDO received, in order.
    std::vector<UCHAR> PnpRequests(PDEVICE_OBJECT pdo) const;
    // The device power states the PDO was set to, in order.
    std::vector<DEVICE_POWER_STATE> PowerRequests(PDEVICE_OBJECT pdo) const;

private:
    static NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp);

    uint64_t m_system;                // the system the bus was created in
    PDRIVER_OBJECT m_driver;
    std::set<PDEVICE_OBJECT> m_pdos;  // not yet deleted
};

} // namespace sim::pnp
