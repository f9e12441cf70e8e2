//
// RegistryKey.cpp: IRegistryKey, a registry key opened through PortCls. Each method is the
// matching Zw* service on the key's kernel handle; the handle closes with the last release.
// Kernel handles are not access-checked, so a key opened for query can be written.
//
#include "PortClsInternal.h"

#include <host/Verifier.h>

namespace pcls {
namespace {

// Wraps one kernel key handle, which it owns; every method except NewSubKey passes that handle
// straight to the Zw service of the same name and returns its status unchanged.
class CRegistryKey : public CPortClsObject<IRegistryKey, IID_IRegistryKey>
{
public:
    explicit CRegistryKey(HANDLE key) : m_key(key) {}
    virtual ~CRegistryKey()
    {
        ZwClose(m_key);
    }

    STDMETHODIMP_(NTSTATUS) QueryKey(KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
                                     PULONG ResultLength) override
    {
        return ZwQueryKey(m_key, KeyInformationClass, KeyInformation, Length, ResultLength);
    }
    STDMETHODIMP_(NTSTATUS) EnumerateKey(ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                                         PVOID KeyInformation, ULONG Length, PULONG ResultLength) override
    {
        return ZwEnumerateKey(m_key, Index, KeyInformationClass, KeyInformation, Length, ResultLength);
    }
    STDMETHODIMP_(NTSTATUS) QueryValueKey(PUNICODE_STRING ValueName,
                                          KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                          PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) override
    {
        return ZwQueryValueKey(m_key, ValueName, KeyValueInformationClass, KeyValueInformation, Length,
                               ResultLength);
    }
    STDMETHODIMP_(NTSTATUS) EnumerateValueKey(ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                              PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) override
    {
        return ZwEnumerateValueKey(m_key, Index, KeyValueInformationClass, KeyValueInformation, Length,
                                   ResultLength);
    }
    STDMETHODIMP_(NTSTATUS) SetValueKey(PUNICODE_STRING ValueName, ULONG Type, PVOID Data, ULONG DataSize) override
    {
        // The zero is the TitleIndex argument of ZwSetValueKey; the data goes through as given, so
        // Type and DataSize must describe it.
        return ZwSetValueKey(m_key, ValueName, 0, Type, Data, DataSize);
    }
    STDMETHODIMP_(NTSTATUS) QueryRegistryValues(PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) NewSubKey(IRegistryKey **RegistrySubKey, PUNKNOWN OuterUnknown, ACCESS_MASK DesiredAccess,
                                      PUNICODE_STRING SubKeyName, ULONG CreateOptions, PULONG Disposition) override
    {
        *RegistrySubKey = nullptr;
        OBJECT_ATTRIBUTES attributes;
        // With m_key as the root directory, SubKeyName is taken relative to this key, so a plain
        // name opens a child of it; OBJ_KERNEL_HANDLE makes the handle usable from any process
        // context.
        InitializeObjectAttributes(&attributes, SubKeyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, m_key, NULL);
        HANDLE key = NULL;
        // Creates the subkey, or opens it if it exists; Disposition, when not null, reports which
        // of the two happened.
        NTSTATUS status = ZwCreateKey(&key, DesiredAccess, &attributes, 0, NULL, CreateOptions, Disposition);
        // On success the new object takes ownership of the handle and closes it when it goes away;
        // on failure the out pointer stays null, as set above.
        if (NT_SUCCESS(status)) {
            *RegistrySubKey = new CRegistryKey(key);
        }
        return status;
    }
    STDMETHODIMP_(NTSTATUS) DeleteKey() override { return ZwDeleteKey(m_key); }

private:
    HANDLE m_key;
};

} // namespace
} // namespace pcls

using namespace pcls;

// Opens a key in one of two ways: a general key named by ObjectAttributes, or a device's Plug and
// Play key chosen by RegistryKeyType.
NTSTATUS PcNewRegistryKey(PREGISTRYKEY *OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType,
                          ACCESS_MASK DesiredAccess, PVOID DeviceObject, PVOID SubDevice,
                          POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions, PULONG Disposition)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "PcNewRegistryKey", PC_CALLER);
    *OutRegistryKey = nullptr;
    // A failure status from Injected ends the call before any key is opened, so the out pointer
    // stays null.
    NTSTATUS status = Injected("PcNewRegistryKey");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    HANDLE key = NULL;
    if (RegistryKeyType == GeneralRegistryKey) {
        if (!ObjectAttributes) {
            return STATUS_INVALID_PARAMETER;
        }
        // Creates or opens the key as ZwCreateKey does, and that call fills in Disposition.
        status = ZwCreateKey(&key, DesiredAccess, ObjectAttributes, 0, NULL, CreateOptions, Disposition);
    } else {
        PcDevice *device = DeviceOf(DeviceObject);
        // When DeviceOf finds no PortCls device, DeviceObject itself is taken as the physical
        // device object.
        PDEVICE_OBJECT pdo = device ? device->pdo : static_cast<PDEVICE_OBJECT>(DeviceObject);
        if (!pdo) {
            return STATUS_INVALID_PARAMETER;
        }
        ULONG type;
        switch (RegistryKeyType) {
        case DeviceRegistryKey:
            type = PLUGPLAY_REGKEY_DEVICE;
            break;
        case DriverRegistryKey:
            type = PLUGPLAY_REGKEY_DRIVER;
            break;
        case HwProfileRegistryKey:
            // The hardware-profile key is the device key for the current hardware profile, so both
            // flags are set.
            type = PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_CURRENT_HWPROFILE;
            break;
        case DeviceInterfaceRegistryKey:
            return STATUS_NOT_IMPLEMENTED;
        default:
            return STATUS_INVALID_PARAMETER;
        }
        // IoOpenDeviceRegistryKey only opens and never reports a creation, so a successful open is
        // given the disposition of an existing key.
        status = IoOpenDeviceRegistryKey(pdo, type, DesiredAccess, &key);
        if (NT_SUCCESS(status) && Disposition) {
            *Disposition = REG_OPENED_EXISTING_KEY;
        }
    }
    // Both branches meet here; only a successful status produces an object that owns the handle.
    if (NT_SUCCESS(status)) {
        *OutRegistryKey = new CRegistryKey(key);
    }
    return status;
}
