//
// Registry keys and values, and files under \SystemRoot\.
//
#include "support/KernelTest.h"

#include <host/Files.h>
#include <host/Registry.h>

namespace {

// Several tests use this key path, and each creates the key, or a value under it, before opening
// it.
const char16_t kSettings[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e96c}\\0003\\Settings";

class Registry : public KernelTest {};

// Opens the key at an absolute path, or makes it when create is set, matching names without case.
// The status goes to status when one is given, and the handle starts as NULL, which the tests
// below expect back from a failed open or create.
HANDLE OpenKey(const char16_t *path, ACCESS_MASK access, NTSTATUS *status = nullptr, bool create = false)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, (PCWSTR)path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE handle = NULL;
    ULONG disposition;
    NTSTATUS s = create ? ZwCreateKey(&handle, access, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, &disposition)
                        : ZwOpenKey(&handle, access, &attributes);
    if (status) {
        *status = s;
    }
    return handle;
}

TEST_F(Registry, ValueSizeQueriesGiveTheExactStatuses)
{
    host::registry::SetValue(kSettings, u"Unit05_ 0_1", REG_BINARY, {1, 2, 3, 4, 5, 6});
    HANDLE key = OpenKey(kSettings, KEY_QUERY_VALUE);
    ASSERT_NE(nullptr, key);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, TEXT("UNIT05_ 0_1"));  // names ignore case
    // Worked through: the partial-information header before Data is 12 bytes, so the full answer
    // is 12 + 6 = 18, reported in result every time. Below 12 nothing is written and the status is
    // STATUS_BUFFER_TOO_SMALL. From 12 to 17 only the header is filled, even where part of the
    // data would fit, with STATUS_BUFFER_OVERFLOW; from 18 on the data is copied.
    struct Case {
        ULONG length;
        NTSTATUS expected;
        bool headerFilled;
    } cases[] = {
        {0, STATUS_BUFFER_TOO_SMALL, false},   {11, STATUS_BUFFER_TOO_SMALL, false},
        {12, STATUS_BUFFER_OVERFLOW, true},     {16, STATUS_BUFFER_OVERFLOW, true},
        {17, STATUS_BUFFER_OVERFLOW, true},     {18, STATUS_SUCCESS, true},
        {64, STATUS_SUCCESS, true},
    };
    for (const Case &c : cases) {
        UCHAR buffer[64];
        // The 0xEE fill shows which bytes the call wrote.
        memset(buffer, 0xEE, sizeof(buffer));
        ULONG result = 0;
        NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, c.length, &result);
        EXPECT_EQ(c.expected, status) << "length " << c.length;
        EXPECT_EQ(18u, result) << "length " << c.length;
        auto *info = (PKEY_VALUE_PARTIAL_INFORMATION)buffer;
        if (c.headerFilled) {
            EXPECT_EQ((ULONG)REG_BINARY, info->Type);
            EXPECT_EQ(6u, info->DataLength);
        } else {
            EXPECT_EQ(0xEE, buffer[0]);
        }
        // Data[0] is byte 12 of the buffer and holds the first value byte, 1, only on success.
        EXPECT_EQ(status == STATUS_SUCCESS ? 1 : 0xEE, info->Data[0]) << "length " << c.length;
    }
    ULONG result = 0;
    UCHAR buffer[64];
    RtlInitUnicodeString(&name, TEXT("Missing"));
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND,
              ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &result));
    ZwClose(key);
}

TEST_F(Registry, KeyNameQueryAndMissingKeys)
{
    // The key is made in mixed case and opened below with every component in a different case.
    host::registry::CreateKey(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1234&PID_5678\\inst01");
    HANDLE key = OpenKey(u"\\REGISTRY\\machine\\system\\currentcontrolset\\enum\\usb\\vid_1234&pid_5678\\INST01",
                         KEY_ALL_ACCESS);
    ASSERT_NE(nullptr, key);
    ULONG result = 0;
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, ZwQueryKey(key, KeyBasicInformation, NULL, 0, &result));
    // KEY_BASIC_INFORMATION has 16 bytes before Name (an 8-byte last-write time, the title index
    // and the name length), plus 6 UTF-16 characters of "inst01", which is 12 bytes.
    EXPECT_EQ(16u + 12u, result);
    auto *info = (PKEY_BASIC_INFORMATION)ExAllocatePoolWithTag(PagedPool, result, host::pool::Tag("Test"));
    EXPECT_EQ(STATUS_SUCCESS, ZwQueryKey(key, KeyBasicInformation, info, result, &result));
    // The name comes back as the last component only, in the case it was created with, not the
    // case used to open it.
    EXPECT_EQ(std::u16string(u"inst01"), std::u16string((char16_t *)info->Name, info->NameLength / 2));
    ExFreePool(info);
    ZwClose(key);

    NTSTATUS status;
    // A missing middle component fails the open with no handle.
    EXPECT_EQ(nullptr, OpenKey(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\USB\\Nope\\inst01",
                               KEY_ALL_ACCESS, &status));
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, status);
    // Create makes only the last component.
    EXPECT_EQ(nullptr, OpenKey(u"\\Registry\\Machine\\SOFTWARE\\A\\B", KEY_ALL_ACCESS, &status, true));
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, status);
}

TEST_F(Registry, WritesWorkThroughAKeyOpenedForQueryOnly)
{
    host::registry::CreateKey(kSettings);
    // The key is opened for query only, yet the value write through it is accepted.
    HANDLE key = OpenKey(kSettings, KEY_QUERY_VALUE);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, TEXT("IniVersion"));
    ULONG value = 7;
    EXPECT_EQ(STATUS_SUCCESS, ZwSetValueKey(key, &name, 0, REG_BINARY, &value, sizeof(value)));
    ZwClose(key);
    // Writes() logs each value written through the Zw calls. The ULONG 7 is stored low byte first,
    // as 7, 0, 0, 0.
    auto writes = host::registry::Writes();
    ASSERT_EQ(1u, writes.size());
    EXPECT_EQ(u"IniVersion", writes[0].name);
    EXPECT_EQ((std::vector<uint8_t>{7, 0, 0, 0}), writes[0].data);
    host::registry::Value stored;
    // The stored value is found under its name in another case.
    ASSERT_TRUE(host::registry::GetValue(kSettings, u"iniversion", &stored));
    EXPECT_EQ((ULONG)REG_BINARY, stored.type);
}

TEST_F(Registry, RelativeCreateOpensExistingOrMakesNew)
{
    HANDLE parent = OpenKey(u"\\Registry\\Machine\\SOFTWARE", KEY_ALL_ACCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, TEXT("Settings"));
    OBJECT_ATTRIBUTES attributes;
    // The name is relative to the parent handle, so the key made is SOFTWARE\Settings.
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parent, NULL);
    HANDLE child;
    ULONG disposition = 0;
    ASSERT_EQ(STATUS_SUCCESS, ZwCreateKey(&child, KEY_ALL_ACCESS, &attributes, 0, NULL, 0, &disposition));
    EXPECT_EQ((ULONG)REG_CREATED_NEW_KEY, disposition);
    ZwClose(child);
    // The same create a second time opens the existing key and says so in disposition.
    ASSERT_EQ(STATUS_SUCCESS, ZwCreateKey(&child, KEY_ALL_ACCESS, &attributes, 0, NULL, 0, &disposition));
    EXPECT_EQ((ULONG)REG_OPENED_EXISTING_KEY, disposition);
    ZwClose(child);
    ZwClose(parent);
    EXPECT_TRUE(host::registry::KeyExists(u"\\Registry\\Machine\\SOFTWARE\\settings"));
}

TEST_F(Registry, InjectedFailureHitsTheNextMatchingOperation)
{
    host::registry::CreateKey(kSettings);
    // The failure is armed for the next open matching "\Settings" and is used up by it: the first
    // open fails and the second succeeds.
    host::registry::FailNext("open", u"\\Settings", STATUS_INSUFFICIENT_RESOURCES);
    NTSTATUS status;
    EXPECT_EQ(nullptr, OpenKey(kSettings, KEY_READ, &status));
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, status);
    HANDLE key = OpenKey(kSettings, KEY_READ, &status);
    EXPECT_EQ(STATUS_SUCCESS, status);
    ZwClose(key);
}

TEST_F(Registry, TextFormRoundTripsEveryValueExactly)
{
    host::registry::SetString(kSettings, u"ModuleName", u"VELDRANE.INI");
    // These values cover the escaping cases of the text form: quotes and a backslash in the name,
    // a REG_SZ without a terminating zero, one of odd length, a multi-string under another key and
    // an empty binary value.
    host::registry::SetValue(kSettings, u"Text \"quoted\"", REG_SZ, {'a', 0, 0xE9, 0, '\\', 0});  // no terminator
    host::registry::SetValue(kSettings, u"Odd", REG_SZ, {'a', 0, 'b'});
    host::registry::SetMultiString(u"\\Registry\\Machine\\SYSTEM\\X", u"HardwareID", {u"USB\\VID_1&PID_2", u"USB\\X"});
    host::registry::SetDword(kSettings, u"SelectiveSuspendEnabled", 1);
    host::registry::SetValue(kSettings, u"Empty", REG_BINARY, {});
    std::string text = host::registry::ToText();
    // SetString stores the terminator, which the text form shows as \0. A REG_DWORD prints as hex
    // bytes, low byte first.
    EXPECT_NE(std::string::npos, text.find("    \"ModuleName\" = REG_SZ text:\"VELDRANE.INI\\0\"\n")) << text;
    EXPECT_NE(std::string::npos, text.find("    \"SelectiveSuspendEnabled\" = REG_DWORD hex:01 00 00 00\n")) << text;
    std::string file = SystemRoot() + "/registry.txt";
    ASSERT_TRUE(host::registry::Save(file));
    // After the restart the key is gone, so the load alone must rebuild the registry, and ToText
    // must give back the same text byte for byte.
    RestartSystem();
    EXPECT_FALSE(host::registry::KeyExists(kSettings));
    std::string error;
    ASSERT_TRUE(host::registry::Load(file, &error)) << error;
    EXPECT_EQ(text, host::registry::ToText());
    EXPECT_FALSE(host::registry::FromText("\\Registry\\Machine\n    \"x\" = REG_SZ oops\n", &error));
    EXPECT_EQ("line 2: expected text: or hex:", error);
}

class Files : public KernelTest {};

// Opens a file for synchronous reads with read sharing. *handle is set to NULL first, so a failed
// call leaves no stale handle behind.
NTSTATUS OpenFile(const char16_t *path, HANDLE *handle, ULONG disposition = FILE_OPEN)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, (PCWSTR)path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    IO_STATUS_BLOCK iosb;
    *handle = NULL;
    return ZwCreateFile(handle, GENERIC_READ, &attributes, &iosb, NULL, 0, FILE_SHARE_READ, disposition,
                        FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
}

TEST_F(Files, NamesMatchWithoutCaseAndReadsEndWithEndOfFile)
{
    // The file on disk is Veldrane.ini; the open below uses upper case.
    WriteSystemRootFile("Veldrane.ini", "ab");
    HANDLE file;
    ASSERT_EQ(STATUS_SUCCESS, OpenFile(u"\\SystemRoot\\VELDRANE.INI", &file));
    char byte = 0;
    IO_STATUS_BLOCK iosb;
    std::string read;
    // One byte is read at each offset in turn. Offsets 0 and 1 give "a" and "b"; offset 2 is at
    // the end and returns STATUS_END_OF_FILE with zero bytes.
    for (LONGLONG offset = 0;; offset++) {
        LARGE_INTEGER at;
        at.QuadPart = offset;
        NTSTATUS status = ZwReadFile(file, NULL, NULL, NULL, &iosb, &byte, 1, &at, NULL);
        if (status != STATUS_SUCCESS) {
            EXPECT_EQ(STATUS_END_OF_FILE, status);
            EXPECT_EQ(0u, iosb.Information);
            break;
        }
        EXPECT_EQ(1u, iosb.Information);
        read += byte;
    }
    EXPECT_EQ("ab", read);
    char buffer[8];
    LARGE_INTEGER at = {};
    EXPECT_EQ(STATUS_SUCCESS, ZwReadFile(file, NULL, NULL, NULL, &iosb, buffer, sizeof(buffer), &at, NULL));
    EXPECT_EQ(2u, iosb.Information);  // a read across the end is short
    ZwClose(file);
}

TEST_F(Files, PathsThatTryToLeaveSystemRootAreRefused)
{
    WriteSystemRootFile("inf/driver.ini", "x");
    WriteSystemRootFile("secret.txt", "x");
    struct Case {
        const char16_t *path;
        NTSTATUS expected;
    } cases[] = {
        {u"\\SystemRoot\\INF\\Driver.ini", STATUS_SUCCESS},
        {u"\\SystemRoot\\..\\etc\\passwd", STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\inf\\..\\secret.txt", STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\.\\secret.txt", STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\inf/../secret.txt", STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\\\secret.txt", STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\C:secret.txt", STATUS_OBJECT_NAME_INVALID},
        {u"\\??\\C:\\Windows\\secret.txt", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\SystemRoot\\missing.ini", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\SystemRoot\\nodir\\driver.ini", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\SystemRoot\\inf", STATUS_FILE_IS_A_DIRECTORY},
    };
    // A path that walks back with .., uses ., a forward slash, an empty component or a drive
    // letter is refused as invalid, even where the file it names exists. A path outside
    // \SystemRoot is not found at all.
    for (const Case &c : cases) {
        HANDLE file;
        NTSTATUS status = OpenFile(c.path, &file);
        EXPECT_EQ(c.expected, status) << std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path));
        if (NT_SUCCESS(status)) {
            ZwClose(file);
        }
    }
    HANDLE file;
    // FILE_OPEN_IF gets STATUS_NOT_SUPPORTED even though the file exists.
    EXPECT_EQ(STATUS_NOT_SUPPORTED, OpenFile(u"\\SystemRoot\\secret.txt", &file, FILE_OPEN_IF));
}

TEST_F(Files, InjectedFailuresAndHandleLeak)
{
    WriteSystemRootFile("a.ini", "abc");
    // The injected open failure matches the name without case and is used up by the first open;
    // the second open succeeds.
    host::files::FailOpen("A.INI", STATUS_INSUFFICIENT_RESOURCES);
    HANDLE file;
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, OpenFile(u"\\SystemRoot\\a.ini", &file));
    ASSERT_EQ(STATUS_SUCCESS, OpenFile(u"\\SystemRoot\\a.ini", &file));
    // The injected read error comes back from ZwReadFile unchanged.
    host::files::FailRead("a.ini", 1, STATUS_DATA_ERROR);
    char byte;
    IO_STATUS_BLOCK iosb;
    LARGE_INTEGER at;
    at.QuadPart = 1;
    EXPECT_EQ(STATUS_DATA_ERROR, ZwReadFile(file, NULL, NULL, NULL, &iosb, &byte, 1, &at, NULL));
    auto findings = StopSystemAndTakeFindings();  // the file was never closed
    ASSERT_EQ(1u, findings.size());
    EXPECT_EQ(host::verifier::kHandleLeak, findings[0].category);
    // The leak finding names the kind of object behind the handle.
    EXPECT_NE(std::string::npos, findings[0].text.find("SystemRootFile object")) << findings[0].text;
}

} // namespace
