//
// Registry keys and device properties reached through PortCls.
//
#include "StartedAdapter.h"

#include <host/Registry.h>

namespace {

// KEY_BASIC_INFORMATION's Name is not null-terminated, and NameLength counts bytes. "0000" has
// NameLength 8, which gives 4 characters. The 256-byte buffer must hold the header and the name,
// or the EXPECT fails.
std::u16string KeyName(PREGISTRYKEY key)
{
    ULONG size = 0;
    UCHAR buffer[256];
    EXPECT_EQ(STATUS_SUCCESS, key->QueryKey(KeyBasicInformation, buffer, sizeof(buffer), &size));
    auto *info = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer);
    return std::u16string(info->Name, info->NameLength / sizeof(WCHAR));
}

TEST_F(StartedAdapter, RegistryKeysOfTheDeviceAreItsDriverDeviceAndHardwareProfileKeys)
{
    struct Case {
        ULONG type;
        std::u16string name;
    };
    // The driver and device keys have fixed names. The hardware profile key is named by the device
    // instance id.
    const Case cases[] = {
        {DriverRegistryKey, u"0000"},
        {DeviceRegistryKey, u"Device Parameters"},
        {HwProfileRegistryKey, u"5&1A2B3C4D&0&1"},  // named by the instance id
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        PREGISTRYKEY key = nullptr;
        ASSERT_EQ(STATUS_SUCCESS,
                  PcNewRegistryKey(&key, nullptr, c.type, KEY_ALL_ACCESS, m_fdo, nullptr, nullptr, 0, nullptr));
        EXPECT_EQ(c.name, KeyName(key));
        key->Release();
    }
    PREGISTRYKEY key = nullptr;
    // The type is none of the three above, so the call fails and the key stays null.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, PcNewRegistryKey(&key, nullptr, 7, KEY_ALL_ACCESS, m_fdo, nullptr, nullptr,
                                                         0, nullptr));
    EXPECT_EQ(nullptr, key);
}

TEST_F(StartedAdapter, ASubKeyIsCreatedOnFirstUseAndWritableThroughAKeyOpenedForQuery)
{
    PREGISTRYKEY driverKey = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, PcNewRegistryKey(&driverKey, nullptr, DriverRegistryKey, KEY_ALL_ACCESS, m_fdo,
                                               nullptr, nullptr, 0, nullptr));
    UNICODE_STRING settings = RTL_CONSTANT_STRING(u"Settings");
    // The first pass creates "Settings" and the second opens it, so the order of this array
    // matters.
    const ULONG expected[] = {REG_CREATED_NEW_KEY, REG_OPENED_EXISTING_KEY};
    for (ULONG disposition : expected) {
        PREGISTRYKEY key = nullptr;
        ULONG got = 0;
        // The key is opened for query only, yet the SetValueKey below succeeds.
        ASSERT_EQ(STATUS_SUCCESS, driverKey->NewSubKey(&key, nullptr, KEY_QUERY_VALUE, &settings, 0, &got));
        EXPECT_EQ(disposition, got);

        UNICODE_STRING name = RTL_CONSTANT_STRING(u"Unit05_ 0_1");
        UCHAR value[3] = {1, 2, 3};
        EXPECT_EQ(STATUS_SUCCESS, key->SetValueKey(&name, REG_BINARY, value, sizeof(value)));
        UCHAR buffer[32];
        ULONG size = 0;
        EXPECT_EQ(STATUS_SUCCESS, key->QueryValueKey(&name, KeyValuePartialInformation, buffer, sizeof(buffer), &size));
        // The header fields TitleIndex, Type and DataLength take 12 bytes, and the 3 data bytes
        // follow them: 12 + 3 = 15.
        EXPECT_EQ(15u, size);
        UNICODE_STRING missing = RTL_CONSTANT_STRING(u"Missing");
        EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND,
                  key->QueryValueKey(&missing, KeyValuePartialInformation, buffer, sizeof(buffer), &size));
        key->Release();
    }
    driverKey->Release();

    host::registry::Value stored;
    // The lookup spells the value name in lower case. It still finds the value, so names match
    // without case.
    ASSERT_TRUE(host::registry::GetValue(host::io::DriverKeyPath(m_pdo) + u"\\Settings", u"unit05_ 0_1", &stored));
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), stored.data);
}

TEST_F(StartedAdapter, DevicePropertiesThroughTheAdapterDeviceAreThePhysicalDevices)
{
    WCHAR buffer[128];
    ULONG size = 0;
    // 4 bytes cannot hold the hardware IDs, so the call fails with STATUS_BUFFER_TOO_SMALL.
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, PcGetDeviceProperty(m_fdo, DevicePropertyHardwareID, 4, buffer, &size));
    ASSERT_EQ(STATUS_SUCCESS, PcGetDeviceProperty(m_fdo, DevicePropertyHardwareID, sizeof(buffer), buffer, &size));
    // Building the string from the buffer stops at the first null, so only the first ID is
    // compared.
    EXPECT_EQ(std::u16string(u"USB\\VID_1234&PID_5678&REV_0100"), std::u16string(buffer));
    // The size covers the whole multi-string. It is 62 bytes for the first ID with its terminator,
    // 44 for the second, and 2 for the closing null: 108 bytes.
    EXPECT_EQ(sizeof(u"USB\\VID_1234&PID_5678&REV_0100") + sizeof(u"USB\\VID_1234&PID_5678") + sizeof(WCHAR), size);
}

} // namespace
