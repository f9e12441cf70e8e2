//
// The runtime library: formatting with the Windows C runtime's rules, strings, lists, DbgPrint
// capture and the version check.
//
#include "support/KernelTest.h"

#include <cstdarg>

namespace {

class Rtl : public KernelTest {};

// Formats into a 128-character buffer with the wide runtime routine. A negative return, which
// means the output did not fit, becomes "<truncated>" so a test sees it.
std::u16string Wide(const WCHAR *format, ...)
{
    WCHAR buffer[128];
    va_list args;
    va_start(args, format);
    int n = _vsnwprintf(buffer, 128, format, args);
    va_end(args);
    return n < 0 ? u"<truncated>" : std::u16string(buffer, n);
}

// Works as Wide does, with the same 128-character limit, for narrow formats.
std::string Narrow(const char *format, ...)
{
    char buffer[128];
    va_list args;
    va_start(args, format);
    int n = _vsnprintf(buffer, 128, format, args);
    va_end(args);
    return n < 0 ? "<truncated>" : std::string(buffer, n);
}

TEST_F(Rtl, FormattingFollowsTheWindowsRuntime)
{
    // %p prints all 16 hex digits in upper case, without a 0x prefix.
    const void *pointer = (const void *)(ULONG_PTR)0xFFFFA80012345678ULL;
    EXPECT_EQ(u"\\Callback\\AudioHalAddrFFFFA80012345678", Wide(TEXT("\\Callback\\AudioHalAddr%p"), pointer));
    EXPECT_EQ(u"Unit05_ 0_1", Wide(TEXT("%s%02d_%2d_%d"), TEXT("Unit"), 5, 0, 1));
    EXPECT_EQ(u"HeadPhoneOut00", Wide(TEXT("%sOut%02d"), TEXT("HeadPhone"), 0));
    // In a wide format %s and %ws take wide strings, while %S and %hs take narrow ones; in a
    // narrow format %s and %S swap meaning, as the next check shows.
    EXPECT_EQ(u"narrow wide wide narrow", Wide(TEXT("%S %s %ws %hs"), "narrow", TEXT("wide"), TEXT("wide"), "narrow"));
    EXPECT_EQ("wide narrow wide", Narrow("%S %s %ws", TEXT("wide"), "narrow", TEXT("wide")));
    // %ld is 32 bits here, so 0xFFFFFFFF prints as -1; %I64d reads a 64-bit argument.
    EXPECT_EQ("ffffffff 4294967295 -1 -5", Narrow("%x %u %ld %I64d", -1, -1, 0xFFFFFFFFu, -5LL));
    EXPECT_EQ("0X1F|   ab|ab   |+7|007|c", Narrow("%#X|%5s|%-5s|%+d|%.3d|%c", 31, "ab", "ab", 7, 7, 'c'));
    EXPECT_EQ("0000000000000010", Narrow("%p", (void *)16));
    EXPECT_EQ("1.50 (null)", Narrow("%.2f %s", 1.5, (const char *)NULL));
    // Wide characters are converted through the ANSI code page: U+00E9 becomes byte 0xE9, and a
    // character the code page lacks becomes ?.
    EXPECT_EQ("caf\xE9", Narrow("%S", u"caf\u00E9"));  // ANSI code page
    EXPECT_EQ("?", Narrow("%S", u"\u4E2D"));
    UNICODE_STRING us;
    RtlInitUnicodeString(&us, TEXT("counted"));
    // %wZ prints a counted UNICODE_STRING, and %% prints a single percent sign.
    EXPECT_EQ("counted 100%", Narrow("%wZ 100%%", &us));
}

TEST_F(Rtl, TruncationStoresCountCharactersWithoutTerminator)
{
    struct Case {
        size_t count;
        int expected;
        const char *stored;
        bool terminated;
    } cases[] = {
        {8, 5, "hello", true},
        {5, 5, "hello", false},
        {3, -1, "hel", false},
        {0, -1, "", false},
    };
    // Worked through: with count 8, all 5 characters and the terminator fit. Count 5 fits the
    // characters exactly, returns 5 and writes no terminator; counts 3 and 0 store what fits and
    // return -1. The '#' fill shows where writing stopped.
    for (const Case &c : cases) {
        char buffer[8];
        memset(buffer, '#', sizeof(buffer));
        EXPECT_EQ(c.expected, _snprintf(buffer, c.count, "%s", "hello")) << "count " << c.count;
        EXPECT_EQ(0, memcmp(buffer, c.stored, strlen(c.stored))) << "count " << c.count;
        EXPECT_EQ(c.terminated ? '\0' : '#', buffer[strlen(c.stored)]) << "count " << c.count;

        WCHAR wide[8];
        for (WCHAR &w : wide) w = u'#';
        // The wide routine follows the same rules for the same counts.
        EXPECT_EQ(c.expected, _snwprintf(wide, c.count, TEXT("%S"), "hello")) << "count " << c.count;
        EXPECT_EQ(c.terminated ? u'\0' : u'#', wide[strlen(c.stored)]) << "count " << c.count;
    }
}

TEST_F(Rtl, DbgPrintLinesAreCapturedExactly)
{
    // Each DbgPrint call is captured as one string with its newline, formatted by the rules above;
    // STATUS_CANCELLED prints as c0000120 under %x.
    DbgPrint("Remove Miniport Failed StreamEngine ulIdx = %d\n", 2);
    DbgPrint("Error_ErrorOccur ntStatus = %x\n", STATUS_CANCELLED);
    EXPECT_EQ((std::vector<std::string>{"Remove Miniport Failed StreamEngine ulIdx = 2\n",
                                        "Error_ErrorOccur ntStatus = c0000120\n"}),
              DebugOutput());
}

TEST_F(Rtl, VersionCheckAnswersFromTheConfiguredVersion)
{
    // The default configured version reports both XP and Windows 10 as available. After
    // SetOsVersion lowers it to XP, Vista is no longer available.
    EXPECT_TRUE(RtlIsNtDdiVersionAvailable(NTDDI_WINXP));
    EXPECT_TRUE(RtlIsNtDdiVersionAvailable(NTDDI_WIN10));
    host::SetOsVersion(NTDDI_WINXP);
    EXPECT_TRUE(RtlIsNtDdiVersionAvailable(NTDDI_WINXP));
    EXPECT_FALSE(RtlIsNtDdiVersionAvailable(NTDDI_VISTA));
}

TEST_F(Rtl, CountedStringsCompareAndConvert)
{
    UNICODE_STRING a, b;
    RtlInitUnicodeString(&a, TEXT("\\TXASIOPrivateInterface"));
    RtlInitUnicodeString(&b, TEXT("\\txasioprivateinterface"));
    EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));
    ANSI_STRING ansi;
    UNICODE_STRING product;
    RtlInitUnicodeString(&product, TEXT("Ardelvane \u00C9dition \u2122 \u4E2D"));
    // The ANSI conversion maps É to 0xC9, ™ to 0x99 and a character outside the code page to ?.
    // TRUE has the call allocate the buffer, which RtlFreeAnsiString releases.
    ASSERT_EQ(STATUS_SUCCESS, RtlUnicodeStringToAnsiString(&ansi, &product, TRUE));
    EXPECT_EQ("Ardelvane \xC9" "dition \x99 ?", std::string(ansi.Buffer, ansi.Length));
    RtlFreeAnsiString(&ansi);
    WCHAR text[] = TEXT("usb\\vid_1234");
    EXPECT_EQ(u"USB\\VID_1234", std::u16string(_wcsupr(text)));
    // Only the first 8 characters are compared, so the trailing x of the second string does not
    // count.
    EXPECT_EQ(0, _strnicmp("[TOLVEX]", "[tolvex]x", 8));
    GUID guid = {0x2C92ED4A, 0x252E, 0x499A, {0x93, 0x7E, 0xEB, 0x8D, 0xD7, 0x1C, 0xBD, 0xFC}};
    UNICODE_STRING guidText;
    ASSERT_EQ(STATUS_SUCCESS, RtlStringFromGUID(guid, &guidText));
    // The GUID text is 38 characters: 32 hex digits, four dashes and the braces.
    EXPECT_EQ(u"{2C92ED4A-252E-499A-937E-EB8DD71CBDFC}", std::u16string((char16_t *)guidText.Buffer, 38));
    GUID back;
    EXPECT_EQ(STATUS_SUCCESS, RtlGUIDFromString(&guidText, &back));
    EXPECT_TRUE(IsEqualGUID(guid, back));
    RtlFreeUnicodeString(&guidText);
}

using RtlDeathTest = Rtl;

TEST_F(RtlDeathTest, RemovingACorruptListEntryIsABugCheck)
{
    auto corrupt = [] {
        LIST_ENTRY head, a, b;
        InitializeListHead(&head);
        InsertTailList(&head, &a);
        InsertTailList(&head, &b);
        a.Flink = &head;  // b is lost from a's view
        // Removing b checks that its neighbours point back at it. b's Blink is a, whose Flink now
        // points to head, so the check fails instead of unlinking b.
        RemoveEntryList(&b);
    };
    EXPECT_DEATH(corrupt(), "KERNEL_SECURITY_CHECK_FAILURE: corrupt LIST_ENTRY");
}

class WallPaced : public KernelTest {
protected:
    host::SystemOptions Options() override
    {
        host::SystemOptions options = KernelTest::Options();
        options.clockMode = host::ClockMode::WallPaced;
        options.wallSpeed = 200.0;  // 200 virtual ms per wall ms
        return options;
    }
};

VOID CountDpc(PKDPC, PVOID Context, PVOID, PVOID) { InterlockedIncrement((LONG *)Context); }

TEST_F(WallPaced, TimersAndDelaysFollowTheHostClock)
{
    KTIMER timer;
    KDPC dpc;
    LONG count = 0;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, CountDpc, &count);
    host::Ticks start = Now();
    // The timer is periodic, first due after 100 ms and then every 100 ms, and its DPC counts the
    // expiries.
    KeSetTimerEx(&timer, RelativeTime(host::Milliseconds(100)), 100, &dpc);
    LARGE_INTEGER interval = RelativeTime(host::Seconds(1));
    // The thread sleeps one virtual second, which at 200 virtual ms per wall ms is about 5 ms of
    // wall time.
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    EXPECT_GE(Now(), start + host::Seconds(1));
    KeCancelTimer(&timer);
    // Cancelling stops new expiries, and flushing waits for any DPC already queued, so count no
    // longer changes when it is read.
    KeFlushQueuedDpcs();
    EXPECT_GE(count, 1);  // expiries closer than the host clock's step share one DPC run
}

} // namespace
