//
// StreamingWalk.cpp: the walk over the AudioStreaming interfaces of every class version. Each
// interface is walked once from its interface descriptor through its alternate settings; its
// first AS_GENERAL creates its stream, each FORMAT_TYPE adds formats, and a path without controls
// gets its software nodes. The class version reads the descriptors (AUDIO_STREAMING_CLASS).
//
// The descriptors come from the device: the walk bounds every descriptor by the bytes left, and
// a field is read only once the descriptor's length covers it (the class's MinimumLength).
//

#include "usb/function/UsbAudioFunction.h"
#include "usb/stream/UsbAudioStream.h"
#include "usb/units/UacUnit.h"

#include <usbaudio.h>

NTSTATUS CUsbAudioFunction::FindStreamingTerminal(_In_ UCHAR TerminalLink, _Out_ CUacUnit **Terminal,
                                                  _Out_ PULONG Capture, _Out_ PULONG TerminalNodeId)
{
    PAGED_CODE();

    *Terminal = NULL;
    *Capture = 0;
    *TerminalNodeId = 0;

    ITopoEntity *unit;
    NTSTATUS ntStatus = FindEntityById(TerminalLink, &unit);
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }

    switch (unit->GetKind()) {
    case UacUnitKindInputTerminal:
        *Capture = 0;
        break;
    case UacUnitKindOutputTerminal:
        *Capture = 1;
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }

    CUacUnit *terminal = static_cast<CUacUnit *>(static_cast<CTopoEntity *>(unit));
    ntStatus = terminal->GetOutputNodeId(TerminalNodeId);
    if (NT_SUCCESS(ntStatus)) {
        *Terminal = terminal;
    }
    return ntStatus;
}

NTSTATUS CUsbAudioFunction::RegisterStream(_In_opt_ CUsbAudioStream *Stream, _In_ ULONG Capture,
                                           _In_ ULONG TerminalNodeId, _Out_ CUsbAudioStream **Registered)
{
    PAGED_CODE();

    *Registered = NULL;
    if (Stream == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Stream->AddRef();

    NTSTATUS ntStatus = Stream->InitializeStream(Capture, PUNKNOWN(static_cast<IAudioFunction *>(this)));
    if (!NT_SUCCESS(ntStatus)) {
        Stream->Release();
        return ntStatus;
    }
    return AddStreamEngine(Stream, TerminalNodeId, Registered);
}

NTSTATUS CUsbAudioFunction::AddStreamEngine(_In_ CUsbAudioStream *Stream, _In_ ULONG TerminalNodeId,
                                            _Out_ CUsbAudioStream **Registered)
{
    PAGED_CODE();

    *Registered = NULL;
    NTSTATUS ntStatus = AddEngine(static_cast<IStreamEngine *>(static_cast<CStreamEngine *>(Stream)));
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = FindStreamPath(Stream, TerminalNodeId);
    }

    if (!NT_SUCCESS(ntStatus)) {
        Stream->Release();
        return ntStatus;
    }
    *Registered = Stream;
    return STATUS_SUCCESS;
}

//
// Walks one AudioStreaming interface from its interface descriptor through its alternate
// settings. *Walked: the bytes the walk passed, up to the descriptor that ended it.
//
NTSTATUS CUsbAudioFunction::WalkStreamingInterface(_In_ const AUDIO_STREAMING_CLASS *Class,
                                                   _In_ PUSB_INTERFACE_DESCRIPTOR Interface,
                                                   _In_ ULONG Length, _Out_ PULONG Walked)
{
    PAGED_CODE();

    *Walked = 0;
    if (Length < sizeof(USB_INTERFACE_DESCRIPTOR) || Interface->bLength < sizeof(USB_INTERFACE_DESCRIPTOR) ||
        Interface->bLength > Length) {
        return STATUS_UNSUCCESSFUL;
    }

    STREAMING_WALK walk;
    RtlZeroMemory(&walk, sizeof(walk));
    walk.InterfaceNumber = Interface->bInterfaceNumber;
    walk.AlternateSetting = Interface->bAlternateSetting;
    NTSTATUS ntStatus = STATUS_SUCCESS;

    PUCHAR descriptor = PUCHAR(Interface) + Interface->bLength;
    ULONG left = Length - Interface->bLength;

    while (left != 0) {
        // A length below the type's place could never advance the walk.
        ULONG length = descriptor[0];
        if (length < 2 || length > left) {
            ntStatus = STATUS_UNSUCCESSFUL;
            break;
        }

        UCHAR type = descriptor[1];
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
            if (length < sizeof(USB_INTERFACE_DESCRIPTOR)) {
                ntStatus = STATUS_UNSUCCESSFUL;
                break;
            }
            PUSB_INTERFACE_DESCRIPTOR next = PUSB_INTERFACE_DESCRIPTOR(descriptor);
            if (next->bInterfaceNumber != walk.InterfaceNumber) {
                break;
            }
            walk.AlternateSetting = next->bAlternateSetting;
        } else if (type == USB_AUDIO_CS_INTERFACE && length >= 3) {
            ULONG minimum = Class->MinimumLength(descriptor);
            UCHAR subtype = descriptor[2];
            if (minimum != 0 && length < minimum) {
                ntStatus = STATUS_INVALID_PARAMETER;
                break;
            }
            if (subtype == USB_AUDIO_AS_GENERAL) {
                walk.General = descriptor;
                if (walk.Stream == NULL) {
                    ntStatus = (this->*Class->CreateStream)(&walk);
                    if (!NT_SUCCESS(ntStatus)) {
                        break;
                    }
                }
            } else if (subtype == USB_AUDIO_AS_FORMAT_TYPE) {
                if (walk.Stream == NULL) {
                    ntStatus = STATUS_INVALID_PARAMETER;
                    break;
                }
                ntStatus = (this->*Class->AddFormats)(&walk, descriptor);
                if (!NT_SUCCESS(ntStatus)) {
                    break;
                }
            }
        } else if (type != USB_ENDPOINT_DESCRIPTOR_TYPE && type != USB_AUDIO_CS_ENDPOINT &&
                   type != USB_AUDIO_CS_INTERFACE) {
            // Whatever else ends the interface.
            break;
        }

        descriptor += length;
        left -= length;
    }

    *Walked = ULONG(descriptor - PUCHAR(Interface));

    if (walk.Stream != NULL) {
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = (this->*Class->AddSoftwareNodes)(walk.Stream);
        }
        if (NT_SUCCESS(ntStatus)) {
            ntStatus = walk.Stream->AllocateBuffers();
        }
        walk.Stream->Release();
    }
    return ntStatus;
}

//
// The walk is bounded by Length, the bytes of the stored configuration descriptor from the first
// AudioStreaming interface on. Each interface number is walked once, however its alternate
// settings are spread; later interfaces are found by class and subclass, whatever their
// protocol. Streams created before a failure stay in the engine list and go with the function.
//
NTSTATUS CUsbAudioFunction::WalkAudioStreaming(_In_ const AUDIO_STREAMING_CLASS *Class,
                                               _In_ PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                               _In_ PUSB_INTERFACE_DESCRIPTOR StreamingInterface,
                                               _In_ ULONG Length)
{
    PAGED_CODE();

    if (ConfigurationDescriptor == NULL || StreamingInterface == NULL ||
        Length < sizeof(USB_INTERFACE_DESCRIPTOR) ||
        StreamingInterface->bInterfaceClass != USB_DEVICE_CLASS_AUDIO ||
        StreamingInterface->bInterfaceSubClass != USB_AUDIO_SUBCLASS_AUDIOSTREAMING ||
        StreamingInterface->bInterfaceProtocol != Class->Protocol)
    {
        return STATUS_INVALID_PARAMETER;
    }

    PUCHAR end = PUCHAR(StreamingInterface) + Length;
    ULONG walkedNumbers[256 / 32];
    RtlZeroMemory(walkedNumbers, sizeof(walkedNumbers));

    NTSTATUS ntStatus = STATUS_SUCCESS;
    PUSB_INTERFACE_DESCRIPTOR current = StreamingInterface;
    while (current != NULL) {
        UCHAR number = current->bInterfaceNumber;
        walkedNumbers[number / 32] |= 1UL << (number % 32);

        ULONG walked;
        ntStatus = WalkStreamingInterface(Class, current, ULONG(end - PUCHAR(current)), &walked);
        if (!NT_SUCCESS(ntStatus)) {
            break;
        }

        // The next interface not walked yet, inside the bytes given.
        PUCHAR position = PUCHAR(current) + walked;
        current = NULL;
        while (position < end) {
            PUSB_INTERFACE_DESCRIPTOR next = USBD_ParseConfigurationDescriptorEx(
                ConfigurationDescriptor, position, -1, -1, USB_DEVICE_CLASS_AUDIO,
                USB_AUDIO_SUBCLASS_AUDIOSTREAMING, -1);
            if (next == NULL || PUCHAR(next) < position ||
                PUCHAR(next) + sizeof(USB_INTERFACE_DESCRIPTOR) > end) {
                break;
            }
            if (!(walkedNumbers[next->bInterfaceNumber / 32] & (1UL << (next->bInterfaceNumber % 32)))) {
                current = next;
                break;
            }
            position = PUCHAR(next) + next->bLength;
        }
    }

    BindOutputTypes();
    return ntStatus;
}
