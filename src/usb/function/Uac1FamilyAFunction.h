//
// Uac1FamilyAFunction.h
//
// CUac1FamilyAFunction: the audio function of chip family A, a USB Audio Class 1.0 chip with a
// fixed configuration layout and six 16-bit chip registers written through HID output reports on
// interface 3.
//
// At device start it reads the chip's identity, the product's switches and the overrides of the
// build's device table, has the descriptor rebuilt to the enabled paths and parsed, and programs
// the chip registers; it programs them again on every return to D0. In place of the status
// thread it runs, on the devices whose table row asks for it, a HID poll thread that watches the
// headset bit of the chip's input report and drives the headset-state processor and the mute
// override of the line-monitoring unit. Everything else is CUsbAudioFunction's.
//
// Everything runs at PASSIVE_LEVEL. The chip register writes come from the unit controls, the
// render stream and the power path at once: one mutex covers each write's merge, request and
// cache update. The poll thread uses the base's thread slot and events; Stop and destruction
// wait for it and let it go.
//
#pragma once

#include "usb/function/FamilyASettings.h"
#include "usb/function/IdentificationString.h"
#include "usb/function/UsbAudioFunction.h"

class CHeadsetStateProcessor;

// The function object and its requests.
#define FAMILY_A_FUNCTION_TAG       POOL_TAG('F', 'M', 'L', 'A')

// The chip's writable registers, and the flags of their cache.
#define FAMILY_A_CHIP_REGISTERS     6
#define CHIP_REGISTER_FLAG_WRITTEN  0x0001      // cleared by every write
#define CHIP_REGISTER_FLAG_RESTORE  0x0002      // written again by ApplyChipSettings

// Priority of the HID poll thread.
#define FAMILY_A_POLL_PRIORITY      16

// Samples of the headset bit the poll thread decides on.
#define FAMILY_A_POLL_WINDOW        30

// The devices of this build's FamilyAParserDevices, in its order, and every other device: the
// parsers choose some unit classes and stream processors by them.
typedef enum _FAMILY_A_PARSER_DEVICE
{
    FamilyASwitchDevice = 0,
    FamilyARegisterDevice = 1,
    FamilyAHeadsetDevice = 2,
    FamilyAOtherDevice = 3,
    FamilyAParserDeviceKinds = 4,
} FAMILY_A_PARSER_DEVICE;

typedef struct _CHIP_REGISTER
{
    USHORT Value;
    USHORT Flags;
} CHIP_REGISTER;

class CUac1FamilyAFunction : public CUsbAudioFunction
{
public:
    CUac1FamilyAFunction(_In_ PUNKNOWN UnknownOuter, _In_ USHORT VendorId, _In_ USHORT ProductId);
    virtual ~CUac1FamilyAFunction();

    //
    // IAudioFunctionBuilder (RegisterSubdevices is the base's, which re-installs a renamed
    // engine through ReinstallRenamedEngine)
    //
    STDMETHODIMP_(NTSTATUS) ParseAudioControl(_In_ PUSB_INTERFACE_DESCRIPTOR ControlInterface,
                                              _In_ ULONG Length);
    STDMETHODIMP_(NTSTATUS) ParseAudioStreaming(_In_ PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                _In_ PUSB_INTERFACE_DESCRIPTOR StreamingInterface,
                                                _In_ ULONG Length);
    STDMETHODIMP_(NTSTATUS) ApplyChipSettings();

    //
    // IAudioFunction
    //
    STDMETHODIMP_(NTSTATUS) Start();
    STDMETHODIMP_(NTSTATUS) Stop();
    STDMETHODIMP_(NTSTATUS) PrepareDevice();

    //
    // For the family units and the render stream.
    //

    // Writes chip register Register (0 to 5): the bits of Mask from Value, the others from the
    // cache; the cache follows a write the device took. A register above 5:
    // STATUS_UNSUCCESSFUL. A mask without bits: STATUS_SUCCESS and nothing sent.
    NTSTATUS WriteChipRegister(_In_ ULONG Register, _In_ ULONG Value, _In_ ULONG Mask);

    // The switch as the device start decided it (BuildConfig::FamilyASwitch); 0 beyond them.
    UCHAR GetSwitch(_In_ ULONG Switch);

    // The headset-state processor the poll thread drives; the function keeps one reference, and
    // lets the one it held before go.
    VOID SetHeadsetProcessor(_In_opt_ CHeadsetStateProcessor *Processor);

protected:
    // Rewrites the configuration descriptor in place to the paths the switches enable
    // (RebuildFamilyADescriptor), setting the implied switches in m_Switches first. A descriptor
    // that is not the chip's layout is refused with STATUS_UNSUCCESSFUL and left as it was.
    NTSTATUS RebuildControlDescriptor(_Inout_ PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor);

    // Which of the parsers' devices this is.
    FAMILY_A_PARSER_DEVICE GetParserDevice();

    // The AudioStreaming descriptors (Uac1FamilyAStreamingParser.cpp): the class 1.0 ones, read
    // into the family's streams, and the family's processors on every render stream.
    NTSTATUS CreateFamilyAStream(_Inout_ STREAMING_WALK *Walk);
    NTSTATUS AddFamilyAProcessors(_In_ CUsbAudioStream *Stream);

    // After an output-type change: the entity EntityId is refreshed in place of a re-install.
    NTSTATUS ReinstallRenamedEngine(_In_ PSTREAMENGINE Engine, _In_ ULONG EntityId);

    // The identity reads and the settings that follow from them.
    NTSTATUS ReadChipIdentity(_In_ PUSBAUDIODEVICE Device, _Out_ PUCHAR Register9,
                              _Out_ PUCHAR Register8);
    static FAMILY_A_SWITCH_READER ReadSwitch;

    // The HID poll thread and its body.
    static KSTART_ROUTINE HidPollThread;
    // Ends the thread and, once it has been joined, lets its device reference go.
    VOID EndPollThread();
    VOID ReleasePollDevice();
    VOID PollHeadsetState();
    NTSTATUS ReadHeadsetSample(_In_ PURB Urb, _Out_ PUCHAR Sample);
    VOID ApplyHeadsetState(_In_ CHeadsetStateProcessor *Processor, _In_ ULONG State,
                           _In_ BYTE Override);
    VOID SetLineMonitorOverride(_In_ BYTE Override);
    CHeadsetStateProcessor *ReferenceHeadsetProcessor();

protected:
    CHIP_REGISTER               m_ChipRegisterCache[FAMILY_A_CHIP_REGISTERS];
    UCHAR                       m_Switches[BuildConfig::FamilyASwitchCount];
    UCHAR                       m_HidPoll;              // set by the device table
    UCHAR                       m_PollRunning;
    KTIMER                      m_PollTimer;            // synchronization timer of the poll thread
    PUSBAUDIODEVICE             m_PollDevice;           // the poll thread's reference, held until it is joined
    CHeadsetStateProcessor     *m_HeadsetProcessor;     // one reference
    CMutexLock                  m_RegisterLock;         // each register write, whole
    CMutexLock                  m_ProcessorLock;        // the processor pointer
};

typedef CUac1FamilyAFunction *PUAC1FAMILYAFUNCTION;
