//
// BusPdo.cpp: what the stand-in's bus drivers answer at their physical device objects.
//
#include <host/Io.h>

namespace host::io {

// Gives the status a bus driver would set for a PnP IRP at its physical device object. Minor codes
// it does not handle return the IRP's current status, so the IRP passes through unchanged.
NTSTATUS PdoPnpStatus(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
        return STATUS_SUCCESS;
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        caps->Removable = TRUE;
        caps->SurpriseRemovalOK = FALSE;
        caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        // Every sleep state from Sleeping1 up to, but not including, PowerSystemMaximum maps to
        // D3; that includes hibernate and shutdown.
        for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; s++) {
            caps->DeviceState[s] = PowerDeviceD3;
        }
        caps->DeviceD1 = FALSE;
        caps->DeviceD2 = TRUE;
        return STATUS_SUCCESS;
    }
    default:
        return irp->IoStatus.Status;   // not handled by a bus driver
    }
}

// Only SET_POWER and QUERY_POWER succeed. A device-power SET is recorded with PoSetPowerState and
// flagged through deviceStateSet, and a system-power IRP succeeds without changing any state.
NTSTATUS PdoPowerStatus(PDEVICE_OBJECT pdo, PIRP irp, bool *deviceStateSet)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    *deviceStateSet = false;
    if (stack->MinorFunction != IRP_MN_SET_POWER && stack->MinorFunction != IRP_MN_QUERY_POWER) {
        return irp->IoStatus.Status;
    }
    if (stack->MinorFunction == IRP_MN_SET_POWER &&
        stack->Parameters.Power.Type == DevicePowerState) {
        PoSetPowerState(pdo, DevicePowerState, stack->Parameters.Power.State);
        *deviceStateSet = true;
    }
    return STATUS_SUCCESS;
}

} // namespace host::io
