//
// UsbAudioDevice.h
//
// CUsbAudioDevice: the one object that talks to the USB stack for the whole driver.
//
// It keeps the device's descriptors, selects the configuration, holds the USB bus interface,
// submits URBs synchronously, checks, resets and cycles the port, and counts the requests and the
// active streaming interfaces that keep the device awake. It owns the audio-function object that
// the configuration parse chooses and aggregates; towards the audio model its IAudioFunction is a
// facade that forwards to that function, so PortCls and the miniports see one object.
//
// The adapter object derives from it and runs the device start (PrepareDevice). Everything but the
// completion routine of a URB runs at PASSIVE_LEVEL.
//
#pragma once

#include <portcls.h>
#include <ks.h>
#include <usbbusif.h>

#include "config/IniFile.h"
#include "model/AudioHal.h"
#include "usb/device/IUsbAudioDevice.h"
#include "util/MutexLock.h"
#include "util/PoolTag.h"

// The device's descriptors and the requests it builds for them.
#define USB_DEVICE_TAG  POOL_TAG('U', 'S', 'B', 'd')

class CUsbAudioDevice : public IUsbAudioDevice,
                        public CAudioHal
{
public:
    DECLARE_STD_UNKNOWN();
    explicit CUsbAudioDevice(_In_opt_ PUNKNOWN UnknownOuter);
    virtual ~CUsbAudioDevice();

    //
    // IUsbAudioDevice
    //
    STDMETHODIMP_(PUSB_CONFIGURATION_DESCRIPTOR) GetConfigurationDescriptor();
    STDMETHODIMP_(USBD_CONFIGURATION_HANDLE) GetConfigurationHandle();
    STDMETHODIMP_(UCHAR) GetControlInterfaceNumber();
    STDMETHODIMP_(NTSTATUS) SetPresent(_In_ BOOLEAN Present);
    STDMETHODIMP_(NTSTATUS) CallLowerDriver(_In_ PIRP Irp);
    STDMETHODIMP_(NTSTATUS) SubmitUrb(_Inout_ PURB Urb);
    STDMETHODIMP_(NTSTATUS) QueryBusFrame(_Out_ PULONG Frame);
    STDMETHODIMP_(PIRP) AllocateIrp();
    STDMETHODIMP_(NTSTATUS) FreeIrp(_In_ PIRP Irp);
    STDMETHODIMP_(BOOLEAN) IsHighSpeed();
    STDMETHODIMP_(BOOLEAN) CheckPortAndReset();
    STDMETHODIMP_(BOOLEAN) CyclePort();
    STDMETHODIMP_(PDEVICE_OBJECT) GetLowerDevice();
    STDMETHODIMP_(LONG) IncrementActiveStreams();
    STDMETHODIMP_(LONG) DecrementActiveStreams();
    STDMETHODIMP_(NTSTATUS) ParseConfiguration();

    //
    // IAudioFunction: the facade over the aggregated audio function.
    //
    STDMETHODIMP_(NTSTATUS) GetEngineInfo(_In_ ULONG Index, _Out_ EngineInfo *Info);
    STDMETHODIMP_(NTSTATUS) GetComponentId(_Out_ PKSCOMPONENTID ComponentId);
    STDMETHODIMP_(ULONG) GetEngineCount();
    STDMETHODIMP_(NTSTATUS) GetEngine(_In_ ULONG Index, _Out_ IStreamEngine **Engine);
    STDMETHODIMP_(ULONG) GetEntityCount();
    STDMETHODIMP_(NTSTATUS) GetEntity(_In_ ULONG Index, _Out_ ITopoEntity **Entity);
    STDMETHODIMP_(NTSTATUS) Init(_In_opt_ PRESOURCELIST ResourceList,
                                 _In_ PDEVICE_OBJECT FunctionalDeviceObject,
                                 _In_ PDEVICE_OBJECT LowerDeviceObject,
                                 _In_ PDEVICE_OBJECT PhysicalDeviceObject);
    STDMETHODIMP_(NTSTATUS) Start();
    STDMETHODIMP_(NTSTATUS) Stop();
    STDMETHODIMP_(NTSTATUS) RegisterCallback(_In_ PCALLBACK_FUNCTION Callback,
                                             _In_opt_ PVOID Context,
                                             _Out_ PVOID *Registration);
    STDMETHODIMP_(NTSTATUS) UnregisterCallback(_In_ PVOID Registration);
    STDMETHODIMP_(NTSTATUS) BuildGraph();

    // The in-flight counter: synchronous URBs and hooked IRPs in progress; 1 when idle.
    LONG GetRequestsInFlight() const { return m_RequestsInFlight; }
    LONG GetActiveStreams() const { return m_ActiveStreams; }
    BOOLEAN IsPresent();

protected:
    //
    // Steps of the device start, in the order the adapter runs them. Each returns its first
    // failure and frees what it allocated.
    //

    // Device descriptor (vendor, product, product string index), then the whole configuration
    // descriptor, which the object keeps.
    NTSTATUS ReadDescriptors();

    // The configuration with every interface at alternate setting 0.
    NTSTATUS SelectConfiguration();

    // The bus's USBDI interface (version 1) and the device's speed.
    NTSTATUS QueryBusInterface();

private:
    NTSTATUS ReadDescriptor(_In_ PURB Urb, _In_ UCHAR DescriptorType, _Out_ PVOID Buffer,
                            _In_ ULONG Length, _Out_ PULONG Transferred);
    NTSTATUS SendPortRequest(_In_ ULONG IoControlCode, _In_opt_ PVOID Argument);
    void ClearPresent();
    void ImportIniFile(_In_ PINIFILE IniFile, _In_ PDEVICE_OBJECT FunctionalDeviceObject);

    static IO_COMPLETION_ROUTINE SignalCompletion;

protected:
    PUSB_CONFIGURATION_DESCRIPTOR   m_ConfigurationDescriptor;  // owned; wTotalLength = bytes held
    USBD_CONFIGURATION_HANDLE       m_ConfigurationHandle;
    PUNKNOWN                        m_FunctionUnknown;          // the reference that keeps the function
    PAUDIOFUNCTION                  m_FunctionAudio;
    PADAPTERPOWERMANAGEMENT         m_FunctionPower;
    PUNKNOWN                        m_FunctionBuilder;          // NULL when the function offers none
    USHORT                          m_VendorId;
    USHORT                          m_ProductId;
    UCHAR                           m_ProductStringIndex;
    UCHAR                           m_ControlInterfaceNumber;
    UCHAR                           m_HighSpeed;
    LONG volatile                   m_Present;                  // 1 while the device is believed attached
    USB_BUS_INTERFACE_USBDI_V1      m_BusInterface;
    CCHAR                           m_IrpStackSize;             // own device object's + 1
    CMutexLock                      m_AsioLock;
    PVOID                           m_AsioStreamTable;
    LONG volatile                   m_CycledOnce;
    CMutexLock                      m_PortLock;                 // serialises CheckPortAndReset
    LONG volatile                   m_RequestsInFlight;
    LONG volatile                   m_ActiveStreams;

    // Selective suspend.
    KSPIN_LOCK                      m_IdleLock;
    KEVENT                          m_IdleDoneEvent;
    KEVENT                          m_D0Event;
    KEVENT                          m_WorkDoneEvent;
    LONG volatile                   m_IdleOwnerCount;
    ULONG                           m_SelectiveSuspendEnabled;
};
