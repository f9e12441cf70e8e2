//
// Counted strings of the runtime library, and the ANSI code page (Windows-1252).
//
#include "Internal.h"

#include <host/Pool.h>

namespace {

// Pool tag for every buffer this file allocates through AllocateString; RtlFreeUnicodeString and
// RtlFreeAnsiString release such buffers with ExFreePool.
const ULONG kStringTag = host::pool::Tag("Strg");

// Windows-1252 0x80..0x9F; 0 where the code page has no character.
const char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// Upcases only ASCII a-z and the Latin-1 lowercase block; every other code unit is returned
// unchanged, so comparisons outside these ranges stay case-sensitive.
WCHAR Upcase(WCHAR c)
{
    if (c >= 'a' && c <= 'z') return (WCHAR)(c - 'a' + 'A');
    // Latin-1 letters (not the multiplication/division signs, not y-diaeresis).
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return (WCHAR)(c - 0x20);
    return c;
}

// Counts whole WCHARs, so an odd byte Length drops its last byte.
USHORT Chars(PCUNICODE_STRING s) { return s->Length / sizeof(WCHAR); }

PVOID AllocateString(SIZE_T bytes) { return ExAllocatePoolWithTag(PagedPool, bytes, kStringTag); }

} // namespace

namespace kern {

// Bytes 0x80..0x9F are looked up in kCp1252High, and a zero entry maps the byte to the same code
// point; every other byte maps to the code point with the same value.
char16_t AnsiToUnicode(unsigned char c)
{
    if (c >= 0x80 && c < 0xA0) {
        return kCp1252High[c - 0x80] ? kCp1252High[c - 0x80] : (char16_t)c;
    }
    return c;
}

// Code points below 0x80 and from 0xA0 to 0xFF map straight to the same byte. Others are found by
// a reverse search of kCp1252High, and anything not there becomes '?'. A zero entry in the table
// can never match, because 0 is handled by the first branch.
char UnicodeToAnsi(char16_t c)
{
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
        return (char)c;
    }
    for (int i = 0; i < 32; i++) {
        if (kCp1252High[i] == c) {
            return (char)(0x80 + i);
        }
    }
    return '?';
}

std::string Narrow(const std::u16string &s)
{
    std::string out;
    for (char16_t c : s) {
        // ASCII is copied directly and skips the call.
        out += c < 0x80 ? (char)c : UnicodeToAnsi(c);
    }
    return out;
}

std::u16string Widen(const std::string &s)
{
    std::u16string out;
    for (char c : s) {
        // The cast to unsigned char keeps bytes at or above 0x80 from being sign-extended before
        // the lookup.
        out += AnsiToUnicode((unsigned char)c);
    }
    return out;
}

// Takes the string by value and upcases that copy in place, leaving the caller's string unchanged.
std::u16string Upcase(std::u16string s)
{
    for (char16_t &c : s) {
        c = ::Upcase(c);
    }
    return s;
}

std::u16string FromUnicodeString(PCUNICODE_STRING s)
{
    // A null string or a null Buffer both give an empty result.
    if (!s || !s->Buffer) {
        return std::u16string();
    }
    return std::u16string((const char16_t *)s->Buffer, s->Length / sizeof(WCHAR));
}

} // namespace kern

VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    // Length excludes the terminator, and MaximumLength adds it back. A null source gives an empty
    // string with a zero MaximumLength.
    size_t bytes = SourceString ? wcslen(SourceString) * sizeof(WCHAR) : 0;
    // Capped at 0xFFFC so that bytes + sizeof(WCHAR) still fits in a USHORT (0xFFFE). The buffer
    // is not copied; the string points at SourceString.
    if (bytes > 0xFFFC) {
        bytes = 0xFFFC;
    }
    DestinationString->Length = (USHORT)bytes;
    DestinationString->MaximumLength = SourceString ? (USHORT)(bytes + sizeof(WCHAR)) : 0;
    DestinationString->Buffer = (PWCH)SourceString;
}

VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString)
{
    size_t bytes = SourceString ? strlen(SourceString) : 0;
    // Capped at 0xFFFE so that adding the terminator byte still fits in a USHORT.
    if (bytes > 0xFFFE) {
        bytes = 0xFFFE;
    }
    DestinationString->Length = (USHORT)bytes;
    DestinationString->MaximumLength = SourceString ? (USHORT)(bytes + 1) : 0;
    DestinationString->Buffer = (PCHAR)SourceString;
}

VOID RtlInitString(PSTRING DestinationString, PCSTR SourceString) { RtlInitAnsiString(DestinationString, SourceString); }

VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    if (!SourceString) {
        DestinationString->Length = 0;
        return;
    }
    // The copy is cut to the destination's capacity, and the result does not say whether it was
    // cut.
    USHORT bytes = SourceString->Length < DestinationString->MaximumLength ? SourceString->Length
                                                                           : DestinationString->MaximumLength;
    // Clears the low bit so only whole WCHARs are copied when MaximumLength is odd.
    bytes &= ~1;
    memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    // A terminator is written only when there is room after the data, so callers must not expect
    // one.
    if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength) {
        DestinationString->Buffer[bytes / sizeof(WCHAR)] = 0;
    }
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
    if (Source->Length == 0) {
        return STATUS_SUCCESS;
    }
    // Widened to ULONG so the sum of two USHORT lengths cannot wrap. If it does not fit, the
    // destination is left untouched.
    if ((ULONG)Destination->Length + Source->Length > Destination->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    memmove((PUCHAR)Destination->Buffer + Destination->Length, Source->Buffer, Source->Length);
    Destination->Length += Source->Length;
    // The destination is NUL-terminated only if a spare WCHAR remains in MaximumLength.
    if ((ULONG)Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength) {
        Destination->Buffer[Destination->Length / sizeof(WCHAR)] = 0;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source)
{
    if (!Source) {
        return STATUS_SUCCESS;
    }
    UNICODE_STRING s;
    // Length comes from wcslen, so the source must be NUL-terminated; the capping in
    // RtlInitUnicodeString also applies here.
    RtlInitUnicodeString(&s, Source);
    return RtlAppendUnicodeStringToString(Destination, &s);
}

// Returns the difference of the first code units that differ (after upcasing when requested). If
// one string is a prefix of the other, it returns the difference in length, e.g. "ab" against
// "abc" gives -1.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    USHORT n1 = Chars(String1), n2 = Chars(String2);
    for (USHORT i = 0; i < n1 && i < n2; i++) {
        WCHAR a = String1->Buffer[i], b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = Upcase(a);
            b = Upcase(b);
        }
        if (a != b) {
            return (LONG)a - (LONG)b;
        }
    }
    return (LONG)n1 - (LONG)n2;
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    // The length test comes first, so strings of different lengths are rejected without a scan.
    return String1->Length == String2->Length && RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    if (String1->Length > String2->Length) {
        return FALSE;
    }
    // head shares String2's buffer and is shortened to String1's length, which turns the prefix
    // test into a whole-string comparison.
    UNICODE_STRING head = *String2;
    head.Length = String1->Length;
    return RtlCompareUnicodeString(String1, &head, CaseInSensitive) == 0;
}

WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter) { return Upcase(SourceCharacter); }

NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                BOOLEAN AllocateDestinationString)
{
    if (AllocateDestinationString) {
        // A zero-length source still gets a 2-byte allocation, but MaximumLength is set to the
        // source length.
        DestinationString->Buffer = (PWCH)AllocateString(SourceString->Length ? SourceString->Length : 2);
        if (!DestinationString->Buffer) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->MaximumLength = SourceString->Length;
    } else if (SourceString->Length > DestinationString->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (USHORT i = 0; i < Chars(SourceString); i++) {
        DestinationString->Buffer[i] = Upcase(SourceString->Buffer[i]);
    }
    DestinationString->Length = SourceString->Length;
    return STATUS_SUCCESS;
}

VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString)
{
    if (UnicodeString->Buffer) {
        ExFreePool(UnicodeString->Buffer);
    }
    UnicodeString->Buffer = NULL;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

VOID RtlFreeAnsiString(PANSI_STRING AnsiString)
{
    if (AnsiString->Buffer) {
        ExFreePool(AnsiString->Buffer);
    }
    AnsiString->Buffer = NULL;
    AnsiString->Length = AnsiString->MaximumLength = 0;
}

// One byte per WCHAR plus a terminator, matching the single-byte code page used by
// kern::UnicodeToAnsi.
ULONG RtlxUnicodeStringToAnsiSize(PCUNICODE_STRING UnicodeString) { return Chars(UnicodeString) + 1; }

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString)
{
    ULONG needed = RtlxUnicodeStringToAnsiSize(SourceString);
    // A result longer than a USHORT can describe is rejected before anything is written.
    if (needed > 0xFFFF) {
        return STATUS_INVALID_PARAMETER_2;
    }
    NTSTATUS status = STATUS_SUCCESS;
    ULONG chars = Chars(SourceString);
    if (AllocateDestinationString) {
        DestinationString->Buffer = (PCHAR)AllocateString(needed);
        if (!DestinationString->Buffer) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->MaximumLength = (USHORT)needed;
    } else if (needed > DestinationString->MaximumLength) {
        // With an unallocated buffer too small for the result, the conversion is truncated to
        // MaximumLength - 1 characters plus a terminator. The function still fills that buffer but
        // returns STATUS_BUFFER_OVERFLOW. A zero capacity leaves no room even for the terminator.
        if (DestinationString->MaximumLength == 0) {
            return STATUS_BUFFER_OVERFLOW;
        }
        status = STATUS_BUFFER_OVERFLOW;
        chars = DestinationString->MaximumLength - 1;
    }
    for (ULONG i = 0; i < chars; i++) {
        DestinationString->Buffer[i] = kern::UnicodeToAnsi(SourceString->Buffer[i]);
    }
    DestinationString->Buffer[chars] = 0;
    DestinationString->Length = (USHORT)chars;
    return status;
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString)
{
    // Includes the terminator, e.g. a 5-byte source needs (5 + 1) * 2 = 12 bytes.
    ULONG needed = ((ULONG)SourceString->Length + 1) * sizeof(WCHAR);
    if (needed > 0xFFFF) {
        return STATUS_INVALID_PARAMETER_2;
    }
    if (AllocateDestinationString) {
        DestinationString->Buffer = (PWCH)AllocateString(needed);
        if (!DestinationString->Buffer) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->MaximumLength = (USHORT)needed;
    } else if (needed > DestinationString->MaximumLength) {
        // Unlike the reverse conversion, this one is not truncated; a short buffer is left
        // unwritten.
        return STATUS_BUFFER_OVERFLOW;
    }
    for (USHORT i = 0; i < SourceString->Length; i++) {
        DestinationString->Buffer[i] = kern::AnsiToUnicode((unsigned char)SourceString->Buffer[i]);
    }
    DestinationString->Buffer[SourceString->Length] = 0;
    DestinationString->Length = (USHORT)(SourceString->Length * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String)
{
    // Base 0 means decimal. Only bases 2, 8, 10 and 16 are accepted.
    if (Base == 0) {
        Base = 10;
    }
    if (Base != 2 && Base != 8 && Base != 10 && Base != 16) {
        return STATUS_INVALID_PARAMETER;
    }
    // Digits are produced least significant first, and 40 bytes covers the 32 digits of a ULONG in
    // base 2. For example, 255 in base 16 yields "FF" and Value 0 still yields "0" because of the
    // do-while.
    char digits[40];
    int n = 0;
    do {
        digits[n++] = "0123456789ABCDEF"[Value % Base];
        Value /= Base;
    } while (Value);
    // The check counts the terminator, so "FF" needs 6 bytes of capacity.
    if ((ULONG)(n + 1) * sizeof(WCHAR) > String->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (int i = 0; i < n; i++) {
        String->Buffer[i] = (WCHAR)digits[n - 1 - i];
    }
    String->Buffer[n] = 0;
    String->Length = (USHORT)(n * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value)
{
    // Leading blanks and tabs are skipped and one optional sign is read. A prefix of 0x, 0o or 0b
    // is recognised only when Base is 0.
    USHORT n = Chars(String);
    USHORT i = 0;
    while (i < n && (String->Buffer[i] == ' ' || String->Buffer[i] == '\t')) i++;
    bool negative = false;
    if (i < n && (String->Buffer[i] == '-' || String->Buffer[i] == '+')) {
        negative = String->Buffer[i] == '-';
        i++;
    }
    if (Base == 0) {
        Base = 10;
        if (i + 1 < n && String->Buffer[i] == '0') {
            WCHAR p = String->Buffer[i + 1];
            if (p == 'x' || p == 'X') Base = 16;
            else if (p == 'o' || p == 'O') Base = 8;
            else if (p == 'b' || p == 'B') Base = 2;
            if (Base != 10) i += 2;
        }
    } else if (Base != 2 && Base != 8 && Base != 10 && Base != 16) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG result = 0;
    for (; i < n; i++) {
        WCHAR c = String->Buffer[i];
        // 99 is a sentinel above every allowed base, so any non-digit ends the scan.
        ULONG digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                     : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
        // Parsing stops at the first character that is not a digit in Base, and the function still
        // succeeds. An empty string or one without digits yields 0.
        if (digit >= Base) {
            break;
        }
        result = result * Base + digit;
    }
    *Value = negative ? (ULONG)(0 - result) : result;
    return STATUS_SUCCESS;
}

NTSTATUS RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString)
{
    // The braced form is 38 characters, and text also holds the NUL that snprintf appends.
    char text[40];
    snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Guid.Data1, Guid.Data2,
             Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5],
             Guid.Data4[6], Guid.Data4[7]);
    // Allocates from the pool with the NUL included (39 WCHARs); the caller releases the buffer
    // with RtlFreeUnicodeString.
    GuidString->Buffer = (PWCH)AllocateString(39 * sizeof(WCHAR));
    if (!GuidString->Buffer) {
        return STATUS_NO_MEMORY;
    }
    for (int i = 0; i < 39; i++) {
        GuidString->Buffer[i] = (WCHAR)text[i];
    }
    GuidString->Length = 38 * sizeof(WCHAR);
    GuidString->MaximumLength = 39 * sizeof(WCHAR);
    return STATUS_SUCCESS;
}

NTSTATUS RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID *Guid)
{
    if (Chars(GuidString) != 38) {
        return STATUS_INVALID_PARAMETER;
    }
    unsigned values[11];
    char text[39];
    // Any character above 0x7F is rejected before narrowing, so the cast to char cannot alias an
    // ASCII character.
    for (int i = 0; i < 38; i++) {
        WCHAR c = GuidString->Buffer[i];
        if (c > 0x7F) {
            return STATUS_INVALID_PARAMETER;
        }
        text[i] = (char)c;
    }
    text[38] = 0;
    char tail;
    // text ends right after index 37, so the trailing %c has nothing to read and a full match
    // returns 11. A mismatch on the final literal '}' does not lower that count, which is why
    // text[37] is checked separately.
    if (sscanf(text, "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%c", &values[0], &values[1], &values[2], &values[3],
               &values[4], &values[5], &values[6], &values[7], &values[8], &values[9], &values[10], &tail) != 11 ||
        text[37] != '}') {
        return STATUS_INVALID_PARAMETER;
    }
    Guid->Data1 = values[0];
    Guid->Data2 = (unsigned short)values[1];
    Guid->Data3 = (unsigned short)values[2];
    for (int i = 0; i < 8; i++) {
        Guid->Data4[i] = (unsigned char)values[3 + i];
    }
    return STATUS_SUCCESS;
}
