//
// StreamBenchSupport: the device stack, loopback and client of the stream benchmarks.
//
#include "StreamBenchSupport.h"

#include <cstring>

namespace streambench {

// Emptied by Loopback::Create and at the start of WaveRenderPath, so no IRP held by an earlier run
// is ever completed by a later one.
std::deque<HeldIrp> g_held;
// Set by Drain and by WaveRenderPath's teardown before they complete the held IRPs. Any IRP sent
// back down from inside those completions is then completed at once instead of joining g_held, so
// the emptying loop ends.
bool g_refuse = false;

// Reading descriptors, selecting the configuration and querying the bus interface run in that
// order. Each step runs only if the one before succeeded, and the first failing status is
// returned.
STDMETHODIMP_(NTSTATUS) CBenchUsbDevice::PrepareDevice()
{
    // Start set the functional device object's StackSize to the port PDO's plus one. With a PDO of
    // 1 that gives 2, and the device's own IRPs get 3 locations.
    m_IrpStackSize = CCHAR(m_FunctionalDeviceObject->StackSize + 1);
    NTSTATUS status = ReadDescriptors();
    if (NT_SUCCESS(status)) {
        status = SelectConfiguration();
    }
    if (NT_SUCCESS(status)) {
        status = QueryBusInterface();
    }
    return status;
}

NTSTATUS LoopbackDispatch(PDEVICE_OBJECT, PIRP Irp)
{
    // The URB sits in Argument1 of the internal device control request. It is held beside the IRP
    // so that CompleteOldest can fill the isochronous packets directly.
    PURB urb = (PURB)IoGetCurrentIrpStackLocation(Irp)->Parameters.Others.Argument1;
    if (g_refuse) {
        Irp->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_CANCELLED;
    }
    // The IRP must be marked pending before STATUS_PENDING is returned. From then on it belongs to
    // g_held until a benchmark or Drain completes it.
    IoMarkIrpPending(Irp);
    g_held.push_back({Irp, urb});
    return STATUS_PENDING;
}

STDMETHODIMP_(NTSTATUS) CBenchFunction::QueryInterface(REFIID Interface, PVOID *Object)
{
    // Both interfaces resolve to this object itself. No AddRef is needed because its reference
    // counts are fixed.
    if (IsEqualGUID(Interface, IID_IUsbAudioDevice) || IsEqualGUID(Interface, IID_IUnknown)) {
        *Object = PVOID(static_cast<PUSBAUDIODEVICE>(this));
        return STATUS_SUCCESS;
    }
    if (IsEqualGUID(Interface, IID_IAudioFunction)) {
        // IAudioFunction comes from the real device object, so the stream sees that object's
        // entity list.
        return m_Device->QueryInterface(Interface, Object);
    }
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(PUSB_CONFIGURATION_DESCRIPTOR) CBenchFunction::GetConfigurationDescriptor()
{
    return m_Device->GetConfigurationDescriptor();
}
STDMETHODIMP_(USBD_CONFIGURATION_HANDLE) CBenchFunction::GetConfigurationHandle()
{
    return m_Device->GetConfigurationHandle();
}
STDMETHODIMP_(UCHAR) CBenchFunction::GetControlInterfaceNumber() { return m_Device->GetControlInterfaceNumber(); }
STDMETHODIMP_(NTSTATUS) CBenchFunction::SetPresent(BOOLEAN Present) { return m_Device->SetPresent(Present); }
// This is the only call not forwarded to the device object. IRPs passed down here go to the
// loopback, which holds them.
STDMETHODIMP_(NTSTATUS) CBenchFunction::CallLowerDriver(PIRP Irp) { return IoCallDriver(m_Loopback, Irp); }
// URBs submitted here, unlike IRPs sent through CallLowerDriver, reach the real device object and
// its simulated bus.
STDMETHODIMP_(NTSTATUS) CBenchFunction::SubmitUrb(PURB Urb) { return m_Device->SubmitUrb(Urb); }
STDMETHODIMP_(NTSTATUS) CBenchFunction::QueryBusFrame(PULONG Frame) { return m_Device->QueryBusFrame(Frame); }
STDMETHODIMP_(PIRP) CBenchFunction::AllocateIrp() { return m_Device->AllocateIrp(); }
STDMETHODIMP_(NTSTATUS) CBenchFunction::FreeIrp(PIRP Irp) { return m_Device->FreeIrp(Irp); }
STDMETHODIMP_(BOOLEAN) CBenchFunction::IsHighSpeed() { return m_Device->IsHighSpeed(); }
STDMETHODIMP_(BOOLEAN) CBenchFunction::CheckPortAndReset() { return m_Device->CheckPortAndReset(); }
STDMETHODIMP_(BOOLEAN) CBenchFunction::CyclePort() { return m_Device->CyclePort(); }
STDMETHODIMP_(PDEVICE_OBJECT) CBenchFunction::GetLowerDevice() { return m_Device->GetLowerDevice(); }
STDMETHODIMP_(LONG) CBenchFunction::IncrementActiveStreams() { return m_Device->IncrementActiveStreams(); }
STDMETHODIMP_(LONG) CBenchFunction::DecrementActiveStreams() { return m_Device->DecrementActiveStreams(); }
STDMETHODIMP_(NTSTATUS) CBenchFunction::ParseConfiguration() { return m_Device->ParseConfiguration(); }

// On an early false return the members already set stay in place, and the destructor frees them.
bool BenchDeviceStack::Start(const usbsim::Fixture &fixture)
{
    model = fixture.Make();
    port = std::make_unique<host::usb::Port>(*model);
    driver = host::io::CreateSystemDriver(u"BenchUsbAudio", [](PDRIVER_OBJECT) {});
    if (!NT_SUCCESS(IoCreateDevice(driver, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &functional))) {
        return false;
    }
    // One more location than the port PDO, so IRPs passed through the functional device object can
    // still reach the port.
    functional->StackSize = CCHAR(port->Pdo()->StackSize + 1);
    functional->Flags &= ~DO_DEVICE_INITIALIZING;
    device = new (NonPagedPoolNx, kBenchTag) CBenchUsbDevice();
    if (!device) {
        return false;
    }
    device->AddRef();
    // The port PDO is passed both as the physical and as the lower device object, so nothing sits
    // between the device and the port.
    return NT_SUCCESS(device->Init(NULL, functional, port->Pdo(), port->Pdo()));
}

BenchDeviceStack::~BenchDeviceStack()
{
    if (device) {
        device->Release();
    }
    if (functional) {
        IoDeleteDevice(functional);
    }
    if (driver) {
        host::io::DeleteSystemDriver(driver);
    }
    // The port and the model go last because the device objects above them refer to the port, and
    // the port refers to the model.
    port.reset();
    model.reset();
}

bool Loopback::Create()
{
    g_held.clear();
    g_refuse = false;
    driver = host::io::CreateSystemDriver(u"BenchLoopback", [](PDRIVER_OBJECT d) {
        d->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = LoopbackDispatch;
    });
    if (!NT_SUCCESS(IoCreateDevice(driver, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &device))) {
        device = NULL;
        return false;
    }
    // One location is enough because the loopback never passes an IRP further down.
    device->StackSize = 1;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return true;
}

void Loopback::Drain()
{
    // Refusal is set before the loop, so resubmissions made during it cannot refill the queue.
    g_refuse = true;
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    while (!g_held.empty()) {
        // The entry is copied and popped before completion, so LoopbackDispatch re-entered from
        // the completion never finds it still queued.
        HeldIrp held = g_held.front();
        g_held.pop_front();
        held.irp->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(held.irp, IO_NO_INCREMENT);
    }
    KeLowerIrql(oldIrql);
}

Loopback::~Loopback()
{
    if (device) {
        IoDeleteDevice(device);
    }
    if (driver) {
        host::io::DeleteSystemDriver(driver);
    }
}

VOID BenchClient::Callback(PVOID Context, PVOID Argument1, PVOID)
{
    BenchClient *client = (BenchClient *)Context;
    PCyclicControlMessage message = (PCyclicControlMessage)Argument1;
    ULONG length = message->Data.Buffer.Length;
    switch (message->Code) {
    case CYCLIC_NOTIFY_RENDER_FILL:
        // At most the block's size is copied. A 1920-byte buffer with a 960-byte block takes only
        // 960 bytes, and the rest keeps what it held.
        memcpy(message->Data.Buffer.Buffer, client->block.data(), length < client->block.size() ? length : client->block.size());
        break;
    case CYCLIC_NOTIFY_CAPTURE_DATA:
        memcpy(client->block.data(), message->Data.Buffer.Buffer, length < client->block.size() ? length : client->block.size());
        break;
    case CYCLIC_NOTIFY_POSITION:
        client->positions++;
        break;
    }
}

// Stops at the first failing step. The record may already be set when attach or start fails, and
// StopClient still undoes it then.
bool StartClient(CUsbAudioStream *stream, BenchClient &client, const WAVEFORMATEXTENSIBLE &format, ULONG milliseconds,
                 ULONG transfers)
{
    if (!NT_SUCCESS(stream->RegisterClient(CLIENT_PRIORITY_WAVE, &format, milliseconds, transfers,
                                           BenchClient::Callback, &client, &client.record))) {
        return false;
    }
    ULONG ms = 0, frame = 0;
    return NT_SUCCESS(stream->AttachClient(client.record->Registration, &ms, &frame)) &&
           NT_SUCCESS(stream->StartClient(client.record->Registration, frame + 2, &ms, NULL));
}

VOID StopClient(CUsbAudioStream *stream, BenchClient &client)
{
    // The record is cleared at the end, so a second call does nothing.
    if (client.record) {
        PVOID handle = client.record->Registration;
        stream->StopClient(handle, NULL);
        stream->DetachClient(handle);
        stream->UnregisterClient(handle);
        client.record = NULL;
    }
}

} // namespace streambench
