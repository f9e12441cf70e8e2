//
// UsbDescriptors.h
//
// The one place where what the device reports about itself is checked before the driver keeps it:
// the device descriptor, the configuration descriptor (header and full read), and the walk that
// finds the interfaces to select. Nothing here trusts a byte read from the device.
//
#pragma once

#include <wdm.h>
#include <usbdlib.h>

// The device answered with a descriptor the driver cannot use.
#define STATUS_USB_DESCRIPTOR_UNUSABLE STATUS_DEVICE_CONFIGURATION_ERROR

//
// The device descriptor read: all 18 bytes must have arrived.
//
NTSTATUS CheckDeviceDescriptor(_In_ ULONG Transferred);

//
// The 9-byte configuration header read: all 9 bytes must have arrived and wTotalLength must cover
// at least the header.
//
NTSTATUS CheckConfigurationHeader(_In_ const USB_CONFIGURATION_DESCRIPTOR *Header,
                                  _In_ ULONG Transferred);

//
// The full configuration read into a buffer of Allocated bytes, sized from the header's
// wTotalLength (HeaderTotalLength). The bytes kept are min(Transferred, Allocated); they must hold
// at least a header and carry the same wTotalLength as the header read did. On success the stored
// wTotalLength is cut to the bytes kept, so that every walk over the descriptor stays inside the
// buffer.
//
NTSTATUS CheckConfigurationDescriptor(_Inout_ PUSB_CONFIGURATION_DESCRIPTOR Descriptor,
                                      _In_ ULONG Allocated,
                                      _In_ ULONG Transferred,
                                      _In_ USHORT HeaderTotalLength);

//
// Fills List (Count entries, zeroed by the caller) with the alternate-setting-0 interface
// descriptors of the configuration in interface-number order, until Count are found or every
// interface number (0 to 255) has been tried. Returns how many were found.
//
ULONG FindDefaultInterfaces(_In_ PUSB_CONFIGURATION_DESCRIPTOR Descriptor,
                            _Out_writes_(Count) PUSBD_INTERFACE_LIST_ENTRY List,
                            _In_ ULONG Count);
