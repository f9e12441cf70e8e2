//
// The device object itself: the interfaces it answers, its component id, its counters, and what
// its construction and destruction hold and give back.
//
#include "UsbDeviceFixture.h"

#include "support/FakeAudioFunction.h"

#include "usb/function/AudioFunctionBuilder.h"

#include <ksmedia.h>

#include <cstring>

namespace {

class DeviceObjectTest : public UsbDeviceTest {};

// What the device keeps as the function's builder: an interface that counts its references.
class CountedBuilder : public IUnknown {
public:
    // Refuses every interface and nulls the out pointer. The device is only expected to hold and
    // count references on the builder.
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID *object) override
    {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++references); }
    STDMETHODIMP_(ULONG) Release() override { return ULONG(--references); }
    // Starts at 1 for the test's own reference. Release never deletes, since the object lives on
    // the stack, so the count can still be read after the device has taken its own reference.
    LONG references = 1;
};

// {0B7E6F52-3D0A-4C8E-9E41-6A1F2B3C4D5E}: no interface of this driver.
DEFINE_GUID(IID_Unknown_To_The_Device, 0x0b7e6f52, 0x3d0a, 0x4c8e, 0x9e, 0x41, 0x6a, 0x1f, 0x2b, 0x3c,
            0x4d, 0x5e);

// Reads an object's reference count without changing it: the AddRef and Release cancel out, and
// the value returned is what Release reports.
ULONG References(IUnknown *unknown)
{
    unknown->AddRef();
    return unknown->Release();
}

TEST_F(DeviceObjectTest, AnswersItsInterfacesWithOneReferenceEach)
{
    Plug(usbsim::fixtures::Uac1Headset());
    CTestUsbDevice &device = Device();
    IAudioFunction *facade = &device;
    // Taken through the facade. Each successful query must raise it by exactly one, and the
    // Release at the end of each case gives that back.
    const ULONG before = References(facade);

    struct Case {
        const char *what;
        const GUID &iid;
        PVOID expected;
    } cases[] = {
        {"IUnknown", IID_IUnknown, static_cast<IAudioFunction *>(&device)},
        {"IAudioFunction", IID_IAudioFunction, static_cast<IAudioFunction *>(&device)},
        {"IAdapterPowerManagement", IID_IAdapterPowerManagement,
         static_cast<IAdapterPowerManagement *>(&device)},
        {"IUsbAudioDevice", IID_IUsbAudioDevice, static_cast<IUsbAudioDevice *>(&device)},
    };
    for (const Case &c : cases) {
        PVOID object = nullptr;
        EXPECT_EQ(facade->QueryInterface(c.iid, &object), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(object, c.expected) << c.what;
        EXPECT_EQ(References(facade), before + 1) << c.what;
        static_cast<IUnknown *>(object)->Release();
    }

    // Neither a builder (the function offers none) nor an interface the device does not know.
    for (const GUID *iid : {&IID_IAudioFunctionBuilder, &IID_Unknown_To_The_Device}) {
        // Set to a non-null value so the refusal can be seen clearing it.
        PVOID object = &device;
        EXPECT_EQ(facade->QueryInterface(*iid, &object), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(References(facade), before);
    }

    // The builder the function offers, with a reference on it.
    CountedBuilder builder;
    // The third argument is the builder. Once it is set, querying the builder IID returns it with
    // a reference added, taking 1 to 2.
    device.SetFunction(nullptr, nullptr, &builder);
    PVOID object = nullptr;
    EXPECT_EQ(facade->QueryInterface(IID_IAudioFunctionBuilder, &object), STATUS_SUCCESS);
    EXPECT_EQ(object, static_cast<IUnknown *>(&builder));
    EXPECT_EQ(builder.references, 2);
    builder.Release();
    // Clears the builder before the stack object goes out of scope, so the device keeps no pointer
    // to it.
    device.SetFunction(nullptr, nullptr, nullptr);
}

TEST_F(DeviceObjectTest, ComponentIdCarriesTheDevicesIdsAndNothingElse)
{
    usbsim::Fixture fixture = usbsim::fixtures::Uac1Headset();
    Plug(fixture);
    ASSERT_EQ(Device().ReadDescriptors(), STATUS_SUCCESS);

    KSCOMPONENTID id;
    // Filling with 0xCC makes any field the method leaves unwritten fail the checks below, instead
    // of passing as a zero.
    std::memset(&id, 0xCC, sizeof(id));
    EXPECT_EQ(Device().GetComponentId(&id), STATUS_SUCCESS);

    GUID manufacturer = {};
    // The expected GUIDs are built with the ksmedia macros from the fixture's vendor and product
    // ids.
    INIT_USBAUDIO_MID(&manufacturer, fixture.descriptors.VendorId());
    GUID product = {};
    INIT_USBAUDIO_PID(&product, fixture.descriptors.ProductId());
    EXPECT_TRUE(IsEqualGUID(id.Manufacturer, manufacturer));
    EXPECT_TRUE(IsEqualGUID(id.Product, product));
    EXPECT_TRUE(IsEqualGUID(id.Component, KSCOMPONENTID_USBAUDIO));
    EXPECT_TRUE(IsEqualGUID(id.Name, GUID{}));
    EXPECT_EQ(id.Version, 0u);
    EXPECT_EQ(id.Revision, 0u);

    // The published rule: the id is added to the first field of a fixed base.
    EXPECT_EQ(id.Manufacturer.Data1, 0x4E1CECD2u + fixture.descriptors.VendorId());
    EXPECT_EQ(id.Product.Data1, 0xABCC5A5Eu + fixture.descriptors.ProductId());
}

// Each counter call returns the value after the change. With nothing in flight, the request count
// reads 1, the resting value the other tests also expect.
TEST_F(DeviceObjectTest, CountersReturnTheirNewValues)
{
    Plug(usbsim::fixtures::Uac1Headset());

    EXPECT_EQ(Device().IncrementActiveStreams(), 1);
    EXPECT_EQ(Device().IncrementActiveStreams(), 2);
    EXPECT_EQ(Device().DecrementActiveStreams(), 1);
    EXPECT_EQ(Device().DecrementActiveStreams(), 0);
    EXPECT_EQ(Device().GetRequestsInFlight(), 1);
}

TEST_F(DeviceObjectTest, IrpsHaveRoomForTheDeviceAndEveryDeviceBelow)
{
    Plug(usbsim::fixtures::Uac1Headset());

    PIRP irp = Device().AllocateIrp();
    ASSERT_NE(irp, nullptr);
    // The device's IRPs need one stack location more than the functional device's StackSize.
    EXPECT_EQ(irp->StackCount, FunctionalDevice()->StackSize + 1);
    EXPECT_EQ(Device().FreeIrp(irp), STATUS_SUCCESS);
    EXPECT_EQ(Device().GetLowerDevice(), LowerDevice());
}

// The fake's answers differ from the device's own, so a misrouted call shows. Engine and entity
// counts, engine info, Start and Stop go to the function. Feature set, device object and
// BuildGraph are answered by the device, so the fake's 0xBAD mask and its failing BuildGraph must
// never be seen.
TEST_F(DeviceObjectTest, FacadeForwardsToTheFunctionWhatTheFunctionOwns)
{
    Plug(usbsim::fixtures::Uac1Headset());
    // An audio function whose answers can be told from the device's own.
    FakeAudioFunction *function = FakeAudioFunction::Create();
    ASSERT_NE(function, nullptr);
    function->On.GetEngineCount = [] { return 7u; };
    function->On.GetEntityCount = [] { return 9u; };
    function->On.GetEngineInfo = [](ULONG index, EngineInfo *info) {
        info->FeatureMask = 0xF0 + index;
        return NTSTATUS(STATUS_SUCCESS);
    };
    function->On.GetFeatureSet = [](ULONG, ULONG, EngineInfo *info) {
        info->FeatureMask = 0xBAD;
        return NTSTATUS(STATUS_SUCCESS);
    };
    function->On.Start = [] { return NTSTATUS(STATUS_SUCCESS); };
    function->On.Stop = [] { return NTSTATUS(STATUS_SUCCESS); };
    function->On.BuildGraph = [] { return NTSTATUS(STATUS_UNSUCCESSFUL); };
    // Returns the fake's own address, so it cannot be mistaken for FunctionalDevice().
    function->On.GetDeviceObject = [function] { return reinterpret_cast<PDEVICE_OBJECT>(function); };
    EngineInfo own = {};
    own.FeatureMask = 0x0D;
    Device().SetDefaultEngineInfo(own);
    Device().SetFunction(function, nullptr, nullptr);
    IAudioFunction *facade = &Device();

    EXPECT_EQ(facade->GetEngineCount(), 7u);
    EXPECT_EQ(facade->GetEntityCount(), 9u);
    EngineInfo info = {};
    EXPECT_EQ(facade->GetEngineInfo(2, &info), STATUS_SUCCESS);
    // GetEngineInfo passes the index through to the function: 0xF0 + 2 is 0xF2.
    EXPECT_EQ(info.FeatureMask, 0xF2u);
    EXPECT_EQ(facade->Start(), STATUS_SUCCESS);
    EXPECT_EQ(facade->Stop(), STATUS_SUCCESS);
    EXPECT_EQ(function->Calls("Start"), 1u);
    EXPECT_EQ(function->Calls("Stop"), 1u);

    // What the device answers itself.
    info = {};
    EXPECT_EQ(facade->GetFeatureSet(0, 0, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.FeatureMask, 0x0Du);
    EXPECT_EQ(facade->GetDeviceObject(), FunctionalDevice());
    EXPECT_EQ(facade->BuildGraph(), STATUS_SUCCESS);
    EXPECT_EQ(function->Calls("BuildGraph"), 0u);

    // The function is detached before its last reference goes, so the device holds no pointer to a
    // freed object.
    Device().SetFunction(nullptr, nullptr, nullptr);
    function->Release();
}

TEST_F(DeviceObjectTest, FacadeWithoutAFunctionAnswersAsAnEmptyOne)
{
    Plug(usbsim::fixtures::Uac1Headset());
    IAudioFunction *facade = &Device();

    EXPECT_EQ(facade->GetEngineCount(), 0u);
    EXPECT_EQ(facade->GetEntityCount(), 0u);
    // Starts out pointing at itself, a non-null value, so the check below shows the failed
    // GetEngine writes null.
    IStreamEngine *engine = reinterpret_cast<IStreamEngine *>(&engine);
    EXPECT_FALSE(NT_SUCCESS(facade->GetEngine(0, &engine)));
    EXPECT_EQ(engine, nullptr);
    EXPECT_EQ(facade->Start(), STATUS_SUCCESS);
    EXPECT_EQ(facade->Stop(), STATUS_SUCCESS);
    EXPECT_EQ(facade->BuildGraph(), STATUS_SUCCESS);
    // No configuration has been read: there is no AudioControl interface to find.
    EXPECT_EQ(Device().ParseConfiguration(), STATUS_UNSUCCESSFUL);
}

TEST_F(DeviceObjectTest, InitMakesTheDevicePresentWithItsCountersAtRest)
{
    Plug(usbsim::fixtures::Uac1Headset());
    // Present is cleared and a stream counted first, so the checks below can see that Init sets
    // present and resets the stream count.
    Device().SetPresent(FALSE);
    Device().IncrementActiveStreams();

    // This object has no device start of its own: Init reports the start's failure.
    EXPECT_FALSE(NT_SUCCESS(Device().Init(nullptr, FunctionalDevice(), LowerDevice(),
                                          LowerDevice())));

    EXPECT_TRUE(Device().IsPresent());
    EXPECT_EQ(Device().GetRequestsInFlight(), 1);
    EXPECT_EQ(Device().GetActiveStreams(), 0);
    // Init must have sent nothing to the host controller.
    EXPECT_TRUE(Controller().Log().empty());
}

// One idle request at a time, only in D0 and only while the device is idle; the device's release
// cancels the pending one and frees its IRP once.
TEST_F(DeviceObjectTest, IdleRequestsFlyOneAtATime)
{
    host::usb::PortOptions options;
    // Hold keeps the first idle request pending at the port, so the second submit finds one still
    // out.
    options.idleResponse = host::usb::PortOptions::IdleResponse::Hold;
    Plug(usbsim::fixtures::Uac1Headset(), options);

    Device().SetPowerState(PowerDeviceD2);
    // Outside D0 the request is refused before anything is built or sent.
    EXPECT_EQ(Device().SubmitIdleRequest(), STATUS_POWER_STATE_INVALID);
    Device().SetPowerState(PowerDeviceD0);
    // Busy once the request is built: it is undone and nothing is sent.
    Device().IncrementActiveStreams();
    EXPECT_EQ(Device().SubmitIdleRequest(), STATUS_UNSUCCESSFUL);
    Device().DecrementActiveStreams();
    EXPECT_EQ(Port().IdleRequests(), 0u);

    EXPECT_EQ(Device().SubmitIdleRequest(), STATUS_PENDING);
    // While one is pending, a second is refused as busy and the port still counts one.
    EXPECT_EQ(Device().SubmitIdleRequest(), STATUS_DEVICE_BUSY);
    EXPECT_EQ(Port().IdleRequests(), 1u);
    EXPECT_TRUE(Port().IdleRequestPending());

    ReleaseDevice();
    // Releasing the device must have cancelled the held request.
    EXPECT_FALSE(Port().IdleRequestPending());
}

TEST_F(DeviceObjectTest, DestructionGivesBackTheTimerResolution)
{
    // Built directly, with no plug. The AddRef and Release pair is what must end its life and run
    // the destructor.
    CUsbAudioDevice *device = new (NonPagedPoolNx, host::pool::Tag("Tusb")) CUsbAudioDevice(nullptr);
    ASSERT_NE(device, nullptr);
    device->AddRef();
    device->Release();

    // Any finding the verifier recorded, such as a timer resolution not given back, fails the
    // test.
    for (const host::verifier::Finding &finding : StopSystemAndTakeFindings()) {
        ADD_FAILURE() << finding.category << ": " << finding.text;
    }
}

} // namespace
