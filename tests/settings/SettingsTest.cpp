//
// Settings access: values under the driver key's "Settings" subkey, read and written through
// PortCls's registry keys by the adapter's functional device object.
//
#include "support/KernelTest.h"

#include "config/Settings.h"
#include "driver/Adapter.h"

#include "sim/pnp/PnpManager.h"
#include "sim/pnp/SimpleBus.h"

#include <host/PortCls.h>
#include <host/Registry.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

// Each test runs against a freshly loaded driver with one simulated USB device added. TearDown
// undoes this in reverse order, whether or not SetUp got through.
class SettingsTest : public KernelTest
{
protected:
    void SetUp() override
    {
        // Order matters here: the driver must be loaded before AddDevice can attach its functional
        // device object above the PDO. m_Fdo is whatever sits on top of that stack.
        KernelTest::SetUp();
        m_Bus = std::make_unique<sim::pnp::SimpleBus>();
        m_Pnp = std::make_unique<sim::pnp::PnpManager>();
        ASSERT_EQ(m_Pnp->LoadDriver(DriverEntry, u"usbaudio"), STATUS_SUCCESS);
        m_Pdo = m_Bus->CreatePdo();
        ASSERT_EQ(m_Pnp->AddDevice(m_Pdo, sim::pnp::UsbDeviceDescription(0x1234, 0x5678)), STATUS_SUCCESS);
        m_Fdo = host::io::TopOfStack(m_Pdo);
        // m_Settings is the full registry path, used to inspect what the accessors wrote without
        // going through them.
        m_Settings = host::io::DriverKeyPath(m_Pdo) + u"\\Settings";
    }

    void TearDown() override
    {
        // A failed ASSERT in SetUp ends SetUp early, but TearDown still runs, so each member is
        // checked before it is used.
        if (m_Pdo) {
            m_Pnp->RemoveDevice(m_Pdo);
        }
        if (m_Pnp && m_Pnp->Driver()) {
            m_Pnp->UnloadDriver();
        }
        // The manager is released before the bus that created the PDO.
        m_Pnp.reset();
        m_Bus.reset();
        KernelTest::TearDown();
    }

    // A missing value and a stored value of zero length both give an empty vector. *Type is set
    // only when the value exists.
    std::vector<uint8_t> Stored(const std::u16string &Key, const std::u16string &Name, ULONG *Type = NULL)
    {
        host::registry::Value value;
        if (!host::registry::GetValue(Key, Name, &value)) {
            return {};
        }
        if (Type) {
            *Type = value.type;
        }
        return value.data;
    }

    std::unique_ptr<sim::pnp::SimpleBus> m_Bus;
    std::unique_ptr<sim::pnp::PnpManager> m_Pnp;
    PDEVICE_OBJECT m_Pdo = NULL;
    PDEVICE_OBJECT m_Fdo = NULL;
    std::u16string m_Settings;
};

// Copies Length raw bytes, so a struct or array can be compared byte for byte with registry data.
std::vector<uint8_t> Bytes(const void *Data, size_t Length)
{
    const uint8_t *p = static_cast<const uint8_t *>(Data);
    return std::vector<uint8_t>(p, p + Length);
}

// Each case writes through its accessor, checks the raw bytes and type at the key it should land
// in, then reads the value back.
TEST_F(SettingsTest, ValuesRoundTripAndLandWhereTheyBelong)
{
    const ULONG dword = 0x00BB0100;
    const uint8_t binary[6] = {1, 2, 3, 4, 5, 6};
    const WCHAR text[] = TEXT("Ardelvane");

    struct Case {
        const char *Name;
        std::function<NTSTATUS(ULONG Operation, PVOID Buffer, ULONG Length)> Access;
        // Appended to DriverKeyPath(m_Pdo); the "subkey" case's "Asio" argument becomes
        // "\Settings\Asio".
        std::u16string Key;         // below the driver key
        std::u16string ValueName;
        ULONG Type;
        const void *Data;
        ULONG Length;
    } cases[] = {
        {"dword",
         [this](ULONG op, PVOID b, ULONG l) { return AccessSetting(m_Fdo, op, NULL, TEXT("ASIOMLSampleRate"), REG_DWORD, b, l); },
         u"\\Settings", u"ASIOMLSampleRate", REG_DWORD, &dword, sizeof(dword)},
        {"binary",
         [this](ULONG op, PVOID b, ULONG l) { return AccessBinarySetting(m_Fdo, op, b, l, TEXT("Unit05_ 0_1")); },
         u"\\Settings", u"Unit05_ 0_1", REG_BINARY, binary, sizeof(binary)},
        {"string",
         [this](ULONG op, PVOID b, ULONG l) { return AccessSetting(m_Fdo, op, NULL, TEXT("ModuleName"), REG_SZ, b, l); },
         u"\\Settings", u"ModuleName", REG_SZ, text, sizeof(text)},
        {"indexed",
         [this](ULONG op, PVOID b, ULONG l) { return AccessIndexedSetting(m_Fdo, op, b, l, TEXT("Unit"), 12); },
         u"\\Settings", u"Unit12", REG_BINARY, binary, 4},
        {"subkey",
         [this](ULONG op, PVOID b, ULONG l) { return AccessSetting(m_Fdo, op, TEXT("Asio"), TEXT("Latency"), REG_BINARY, b, l); },
         u"\\Settings\\Asio", u"Latency", REG_BINARY, binary, 3},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // Copying the case data gives the accessor a writable PVOID, and the copy is compared
        // against the stored bytes and the read-back.
        std::vector<uint8_t> written = Bytes(c.Data, c.Length);
        EXPECT_EQ(c.Access(SETTINGS_WRITE, written.data(), c.Length), STATUS_SUCCESS);

        ULONG type = 0;
        EXPECT_EQ(Stored(host::io::DriverKeyPath(m_Pdo) + c.Key, c.ValueName, &type), written);
        EXPECT_EQ(type, c.Type);

        // Pre-filled with 0xEE so that a read copying too few bytes shows up as a mismatch.
        std::vector<uint8_t> read(c.Length, 0xEE);
        EXPECT_EQ(c.Access(SETTINGS_READ, read.data(), c.Length), STATUS_SUCCESS);
        EXPECT_EQ(read, written);
    }

    // A write replaces the stored value.
    ULONG replaced = 7;
    // Overwrites the "dword" case's 0x00BB0100 with 7, using the same name and type.
    EXPECT_EQ(AccessSetting(m_Fdo, SETTINGS_WRITE, NULL, TEXT("ASIOMLSampleRate"), REG_DWORD, &replaced, 4),
              STATUS_SUCCESS);
    EXPECT_EQ(Stored(m_Settings, u"ASIOMLSampleRate"), Bytes(&replaced, 4));

    // Every write is in the registry's text form.
    std::string dump = host::registry::ToText();
    // The text dump is searched by value name only, so each check proves the name appears
    // somewhere, not under which key.
    EXPECT_NE(dump.find("ASIOMLSampleRate"), std::string::npos);
    EXPECT_NE(dump.find("Unit12"), std::string::npos);
    EXPECT_NE(dump.find("Latency"), std::string::npos);
}

// A read opens or creates the Settings key even when the value is absent, and a failed read must
// not touch the caller's buffer.
TEST_F(SettingsTest, ReadingAMissingValueCreatesSettingsAndLeavesTheBuffer)
{
    ASSERT_FALSE(host::registry::KeyExists(m_Settings));

    ULONG buffer = 0xA5A5A5A5;
    EXPECT_EQ(AccessBinarySetting(m_Fdo, SETTINGS_READ, &buffer, sizeof(buffer), TEXT("IniVersion")),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // The 0xA5 pattern would be lost by any partial or zeroed copy.
    EXPECT_EQ(buffer, 0xA5A5A5A5u);
    EXPECT_TRUE(host::registry::KeyExists(m_Settings));
    EXPECT_TRUE(host::registry::Values(m_Settings).empty());
}

// A success copies the stored bytes to the front of the buffer. A failure leaves every byte 0xEE;
// for example, 4 stored into 2 fails and the buffer stays {0xEE, 0xEE}. For 0 into 4, nothing is
// copied, yet the read succeeds.
TEST_F(SettingsTest, StoredDataLargerThanTheBufferIsRefusedUntouched)
{
    struct Case { ULONG Stored; ULONG Buffer; NTSTATUS Status; } cases[] = {
        {4, 2, STATUS_UNSUCCESSFUL},
        {16, 16, STATUS_SUCCESS},
        {20, 16, STATUS_UNSUCCESSFUL},        // still fits the scratch space
        {21, 16, STATUS_BUFFER_OVERFLOW},     // does not
        {0, 4, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.Stored << " into " << c.Buffer);
        // Bytes 1..n make a partial or shifted copy visible; for example, 20 stored bytes are
        // 1..20.
        std::vector<uint8_t> stored(c.Stored);
        for (size_t i = 0; i < stored.size(); i++) {
            stored[i] = uint8_t(i + 1);
        }
        // Unit01 is rewritten on each pass, so each case reads only its own data.
        host::registry::SetValue(m_Settings, u"Unit01", REG_BINARY, stored);

        std::vector<uint8_t> buffer(c.Buffer, 0xEE);
        EXPECT_EQ(AccessBinarySetting(m_Fdo, SETTINGS_READ, buffer.data(), c.Buffer, TEXT("Unit01")), c.Status);
        std::vector<uint8_t> expected(c.Buffer, 0xEE);
        if (NT_SUCCESS(c.Status)) {
            // Stored is never larger than the buffer when the case succeeds, so this copy stays in
            // bounds.
            std::copy(stored.begin(), stored.end(), expected.begin());
        }
        EXPECT_EQ(buffer, expected);
    }
}

TEST_F(SettingsTest, TheStoredTypeIsNotCompared)
{
    // The value is stored as REG_DWORD and read through the binary accessor, so the read succeeds
    // on size alone and yields the four bytes unchanged.
    host::registry::SetDword(m_Settings, u"SetJackConnect", 0x01020304);

    ULONG value = 0;
    EXPECT_EQ(AccessBinarySetting(m_Fdo, SETTINGS_READ, &value, sizeof(value), TEXT("SetJackConnect")),
              STATUS_SUCCESS);
    EXPECT_EQ(value, 0x01020304u);
}

// REG_SZ, REG_BINARY and REG_DWORD pass, and each type in the list below is refused with
// STATUS_UNSUCCESSFUL.
TEST_F(SettingsTest, OnlyStringBinaryAndDwordTypesAreAccepted)
{
    ULONG value = 1;
    for (ULONG type : {REG_NONE, REG_EXPAND_SZ, REG_MULTI_SZ, REG_QWORD}) {
        EXPECT_EQ(AccessSetting(m_Fdo, SETTINGS_WRITE, NULL, TEXT("NeedMuteLED"), type, &value, sizeof(value)),
                  STATUS_UNSUCCESSFUL)
            << type;
    }
    // Refused before any key was opened.
    EXPECT_FALSE(host::registry::KeyExists(m_Settings));

    // Neither a read nor a write: the keys are opened, nothing else happens.
    EXPECT_EQ(AccessSetting(m_Fdo, 3, NULL, TEXT("NeedMuteLED"), REG_DWORD, &value, sizeof(value)), STATUS_SUCCESS);
    // Operation 3 opens the keys, which creates Settings, but stores no value under it.
    EXPECT_TRUE(host::registry::Values(m_Settings).empty());
}

// A 60-character prefix leaves no room for the index, so the name is cut to 49 'P' characters and
// "7" is dropped. With 46 'Q' characters plus "123", the name is exactly 49 characters and is kept
// whole.
TEST_F(SettingsTest, IndexedNamesAreCutAtFortyNineCharacters)
{
    std::u16string prefix(60, u'P');
    ULONG value = 3;
    EXPECT_EQ(AccessIndexedSetting(m_Fdo, SETTINGS_WRITE, &value, sizeof(value), prefix.c_str(), 7), STATUS_SUCCESS);
    EXPECT_EQ(Stored(m_Settings, std::u16string(49, u'P')), Bytes(&value, 4));

    // A prefix that leaves room keeps the whole index.
    std::u16string shorter(46, u'Q');
    EXPECT_EQ(AccessIndexedSetting(m_Fdo, SETTINGS_WRITE, &value, sizeof(value), shorter.c_str(), 123), STATUS_SUCCESS);
    EXPECT_EQ(Stored(m_Settings, shorter + u"123"), Bytes(&value, 4));
}

// Each injected failure must come back as the accessor's status. The handle and PortCls object
// counts taken at the start must match at the end, so each failure path has to close what it
// opened.
TEST_F(SettingsTest, KeyFailuresAreReturnedAndNoKeyStaysOpen)
{
    size_t handles = host::ob::HandleCount(nullptr);
    size_t portClsObjects = host::portcls::LiveObjectCount();
    ULONG value = 0;

    // Fails the first step, getting a PortCls registry key.
    host::portcls::FailCall("PcNewRegistryKey", STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(AccessBinarySetting(m_Fdo, SETTINGS_READ, &value, 4, TEXT("Unit01")), STATUS_INSUFFICIENT_RESOURCES);

    // Fails only the creation of the Asio subkey, after the driver and Settings keys are open.
    host::registry::FailNext("create", u"\\Settings\\Asio", STATUS_ACCESS_DENIED);
    EXPECT_EQ(AccessSetting(m_Fdo, SETTINGS_WRITE, TEXT("Asio"), TEXT("Latency"), REG_BINARY, &value, 4),
              STATUS_ACCESS_DENIED);

    // Fails the first pool allocation made under this tag during a read.
    host::pool::FailNthOfTag(host::pool::Tag("hlep"), 1);
    EXPECT_EQ(AccessBinarySetting(m_Fdo, SETTINGS_READ, &value, 4, TEXT("Unit01")), STATUS_INSUFFICIENT_RESOURCES);

    // Fails the registry write itself, after the keys are open.
    host::registry::FailNext("set", u"\\Settings", STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(AccessBinarySetting(m_Fdo, SETTINGS_WRITE, &value, 4, TEXT("Unit01")), STATUS_INSUFFICIENT_RESOURCES);

    EXPECT_EQ(host::ob::HandleCount(nullptr), handles);
    EXPECT_EQ(host::portcls::LiveObjectCount(), portClsObjects);
}

} // namespace
