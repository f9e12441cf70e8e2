//
// StreamDescriptors.h
//
// The walks over the stored configuration descriptor that a stream makes: its AudioStreaming
// interface descriptors and the endpoint descriptors after them. The descriptor comes from the
// device: every walk stays inside its wTotalLength, ends at a descriptor whose bLength is below
// 2 or runs past the end, and returns only endpoint descriptors that are whole.
//
#pragma once

#include <wdm.h>
#include <usbdlib.h>

// The AudioStreaming interface descriptor (class 1, subclass 2, any protocol) of the interface
// and alternate setting; NULL when there is none.
PUSB_INTERFACE_DESCRIPTOR FindStreamingInterface(_In_opt_ PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                                                 _In_ ULONG InterfaceNumber,
                                                 _In_ ULONG AlternateSetting);

// The first whole endpoint descriptor after the descriptor at After. WithinInterface: none past
// the next interface descriptor.
PUSB_ENDPOINT_DESCRIPTOR NextEndpointDescriptor(_In_ PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                                                _In_ PVOID After,
                                                _In_ BOOLEAN WithinInterface);
