//
// IniFile.cpp: CIniFile, a line reader over a kernel file handle with its own small parser for
// section headers, device entries and value lines.
//
// A line ends at CR; the byte after the CR (the LF) is skipped. A line longer than 4096 bytes is
// returned in pieces of 4097 bytes. Every piece handed to the parsers is followed by CR LF, and
// every scan is also bounded by the piece's length.
//
#include "config/IniFile.h"
#include "config/Settings.h"

#define INI_HARDWARE_ID_BUFFER  1000    // bytes for the hardware-id list
#define INI_READ_LIMIT          0x7FFFFFFF
#define INI_MAX_PATTERN         79      // characters of "[name]" in FindSection
#define INI_MAX_HEADER          128     // bytes of a header line that are looked at
#define INI_MAX_TEXT_TOKEN      79
#define INI_MAX_NUMBER_TOKEN    19
#define INI_MODULE_NAME_BYTES   100     // bytes of "ModuleName" that are read
#define INI_MAX_FILE_NAME       49      // characters of an accepted file name

static const CHAR   IniVersionSection[] = "VERSION";
static const CHAR   IniDeviceSection[] = "TOLVEX";
static const WCHAR  IniDefaultFileName[] = TEXT("VELDRANE.INI");
static const WCHAR  IniSystemRoot[] = TEXT("\\SystemRoot\\");
static const WCHAR  IniModuleNameValue[] = TEXT("ModuleName");

static BOOLEAN IsBlank(CHAR Character)
{
    return Character == ' ' || Character == '\t';
}

static BOOLEAN IsDecimalDigit(CHAR Character)
{
    return Character >= '0' && Character <= '9';
}

static CHAR UpperAscii(CHAR Character)
{
    return (Character >= 'a' && Character <= 'z') ? CHAR(Character - 'a' + 'A') : Character;
}

//
// A file name that stays in the Windows directory: 1 to 49 characters, no control character, no
// path or wildcard character, not dots only.
//
static BOOLEAN IsBareFileName(_In_reads_(Length) const WCHAR *Name, _In_ ULONG Length)
{
    if (Length == 0 || Length > INI_MAX_FILE_NAME)
    {
        return FALSE;
    }

    BOOLEAN dotsOnly = TRUE;
    for (ULONG i = 0; i < Length; i++)
    {
        WCHAR c = Name[i];
        if (c < 0x20 || c == 0x7F || c == L'\\' || c == L'/' || c == L':' || c == L'*' ||
            c == L'?' || c == L'"' || c == L'<' || c == L'>' || c == L'|')
        {
            return FALSE;
        }
        if (c != L'.')
        {
            dotsOnly = FALSE;
        }
    }
    return !dotsOnly;
}

void *CIniFile::operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept
{
    void *memory = ExAllocatePoolWithTag(PoolType, Size, Tag);
    if (memory)
    {
        RtlZeroMemory(memory, Size);
    }
    return memory;
}

void CIniFile::operator delete(void *Memory)
{
    if (Memory)
    {
        ExFreePoolWithTag(Memory, INI_FILE_TAG);
    }
}

void CIniFile::operator delete(void *Memory, POOL_TYPE PoolType, ULONG Tag)
{
    UNREFERENCED_PARAMETER(PoolType);
    UNREFERENCED_PARAMETER(Tag);

    operator delete(Memory);
}

CIniFile::CIniFile(_In_ PDEVICE_OBJECT DeviceObject)
    : m_FileHandle(NULL),
      m_Buffers(NULL),
      m_ReadOffset(0),
      m_ReadLimit(INI_READ_LIMIT),
      m_DeviceObject(DeviceObject),
      m_BlockOffset(0),
      m_BlockLength(0)
{
    PAGED_CODE();

    RtlZeroMemory(&m_IoStatus, sizeof(m_IoStatus));
    RtlZeroMemory(m_SectionName, sizeof(m_SectionName));
    RtlZeroMemory(m_HardwareId, sizeof(m_HardwareId));
    RtlZeroMemory(m_Path, sizeof(m_Path));
}

CIniFile::~CIniFile()
{
    PAGED_CODE();

    Close();

    if (m_Buffers)
    {
        ExFreePoolWithTag(m_Buffers, INI_BUFFER_TAG);
        m_Buffers = NULL;
    }
}

//
// "ModuleName" under "Settings": at most 100 bytes of UTF-16 up to the first NUL. The value may
// have been written by an earlier import, without a terminator, so none is relied on. A name that
// is not a bare file name is ignored.
//
void CIniFile::ReadModuleName(_Out_writes_(FileNameChars) PWCHAR FileName, _In_ ULONG FileNameChars)
{
    PAGED_CODE();

    WCHAR value[INI_MODULE_NAME_BYTES / sizeof(WCHAR)];
    RtlZeroMemory(value, sizeof(value));

    ULONG length = 0;
    if (NT_SUCCESS(AccessBinarySetting(m_DeviceObject, SETTINGS_READ, value, sizeof(value),
                                       IniModuleNameValue)))
    {
        while (length < ARRAYSIZE(value) && value[length] != 0)
        {
            length++;
        }
    }

    RtlZeroMemory(FileName, FileNameChars * sizeof(WCHAR));
    if (IsBareFileName(value, length) && length < FileNameChars)
    {
        RtlCopyMemory(FileName, value, length * sizeof(WCHAR));
    }
    else
    {
        RtlCopyMemory(FileName, IniDefaultFileName, sizeof(IniDefaultFileName));
    }
}

NTSTATUS CIniFile::BuildPath()
{
    PAGED_CODE();

    NTSTATUS ntStatus = STATUS_SUCCESS;
    PWCHAR hardwareIds = (PWCHAR)ExAllocatePoolWithTag(PagedPool, INI_HARDWARE_ID_BUFFER,
                                                        INI_BUFFER_TAG);
    if (m_Buffers == NULL)
    {
        m_Buffers = (PINI_BUFFERS)ExAllocatePoolWithTag(PagedPool, sizeof(INI_BUFFERS),
                                                        INI_BUFFER_TAG);
        if (m_Buffers)
        {
            RtlZeroMemory(m_Buffers, sizeof(INI_BUFFERS));
        }
    }
    if (hardwareIds == NULL || m_Buffers == NULL)
    {
        ntStatus = STATUS_INSUFFICIENT_RESOURCES;
    }

    ULONG resultLength = 0;
    if (NT_SUCCESS(ntStatus))
    {
        RtlZeroMemory(hardwareIds, INI_HARDWARE_ID_BUFFER);
        ntStatus = PcGetDeviceProperty(m_DeviceObject, DevicePropertyHardwareID,
                                       INI_HARDWARE_ID_BUFFER, hardwareIds, &resultLength);
    }

    if (NT_SUCCESS(ntStatus))
    {
        // The first id, upper case, as ANSI; the list is not trusted to be terminated.
        ULONG available = min(resultLength, (ULONG)INI_HARDWARE_ID_BUFFER) / sizeof(WCHAR);
        ULONG idLength = 0;
        while (idLength < available && hardwareIds[idLength] != 0)
        {
            idLength++;
        }
        idLength = min(idLength, (ULONG)INI_MAX_HARDWARE_ID);

        RtlZeroMemory(m_HardwareId, sizeof(m_HardwareId));
        for (ULONG i = 0; i < idLength; i++)
        {
            WCHAR c = hardwareIds[i];
            m_HardwareId[i] = (c > 0 && c < 0x80) ? UpperAscii(CHAR(c)) : '?';
        }

        // A device without an id would match every line of [TOLVEX].
        if (idLength == 0)
        {
            ntStatus = STATUS_UNSUCCESSFUL;
        }
    }

    if (NT_SUCCESS(ntStatus))
    {
        WCHAR fileName[INI_MAX_FILE_NAME + 1];
        ReadModuleName(fileName, ARRAYSIZE(fileName));

        RtlZeroMemory(m_Path, sizeof(m_Path));
        _snwprintf(m_Path, INI_MAX_PATH, TEXT("%s%s"), IniSystemRoot, fileName);
    }

    if (hardwareIds)
    {
        ExFreePoolWithTag(hardwareIds, INI_BUFFER_TAG);
    }
    return ntStatus;
}

NTSTATUS CIniFile::Open()
{
    PAGED_CODE();

    Close();

    if (m_Buffers == NULL || m_Path[0] == 0)
    {
        return STATUS_UNSUCCESSFUL;
    }

    UNICODE_STRING path;
    RtlInitUnicodeString(&path, m_Path);

    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);

    NTSTATUS ntStatus = ZwCreateFile(&m_FileHandle, GENERIC_READ, &attributes, &m_IoStatus, NULL,
                                     FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN,
                                     FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
    if (!NT_SUCCESS(ntStatus))
    {
        m_FileHandle = NULL;
        return ntStatus;
    }

    m_ReadOffset = 0;
    m_ReadLimit = INI_READ_LIMIT;
    m_BlockOffset = 0;
    m_BlockLength = 0;
    return STATUS_SUCCESS;
}

void CIniFile::Close()
{
    PAGED_CODE();

    if (m_FileHandle)
    {
        ZwClose(m_FileHandle);
        m_FileHandle = NULL;
    }
    m_BlockOffset = 0;
    m_BlockLength = 0;
}

//
// The byte at the read offset, from the block behind it; the next block is read when the offset
// has passed the current one. *Empty is set when the file gave no more bytes without failing, or
// the read limit is reached.
//
NTSTATUS CIniFile::ReadByte(_Out_ PUCHAR Byte, _Out_ PBOOLEAN Empty)
{
    PAGED_CODE();

    *Byte = 0;
    *Empty = FALSE;

    if (m_ReadOffset >= m_ReadLimit)
    {
        *Empty = TRUE;
        return STATUS_SUCCESS;
    }

    while ((LONGLONG)m_ReadOffset >= (LONGLONG)m_BlockOffset + m_BlockLength)
    {
        LONGLONG next = (LONGLONG)m_BlockOffset + m_BlockLength;
        if (next >= m_ReadLimit)
        {
            *Empty = TRUE;
            return STATUS_SUCCESS;
        }

        LARGE_INTEGER at;
        at.QuadPart = next;
        ULONG length = (ULONG)min((LONGLONG)INI_READ_BLOCK, (LONGLONG)m_ReadLimit - next);

        NTSTATUS ntStatus = ZwReadFile(m_FileHandle, NULL, NULL, NULL, &m_IoStatus,
                                       m_Buffers->Block, length, &at, NULL);
        if (!NT_SUCCESS(ntStatus))
        {
            return ntStatus;
        }
        if (m_IoStatus.Information == 0)
        {
            *Empty = TRUE;
            return STATUS_SUCCESS;
        }

        m_BlockOffset = (LONG)next;
        m_BlockLength = (ULONG)min((ULONG_PTR)length, m_IoStatus.Information);
    }

    *Byte = m_Buffers->Block[m_ReadOffset - m_BlockOffset];
    return STATUS_SUCCESS;
}

//
// The next line (or piece of a long line) into the line buffer, followed by CR LF. Returns its
// length, or -1 at the end of the file. A failed read drops the bytes of an unfinished line.
//
LONG CIniFile::ReadLine()
{
    PAGED_CODE();

    if (m_FileHandle == NULL || m_Buffers == NULL)
    {
        return -1;
    }

    PCHAR line = m_Buffers->Line;
    LONG count = 0;

    for (;;)
    {
        UCHAR byte;
        BOOLEAN empty;
        if (!NT_SUCCESS(ReadByte(&byte, &empty)))
        {
            return -1;
        }
        if (empty)
        {
            if (count == 0)
            {
                return -1;
            }
            break;
        }

        if (byte == '\r')
        {
            // The CR and the byte after it.
            m_ReadOffset = (m_ReadOffset <= m_ReadLimit - 2) ? m_ReadOffset + 2 : m_ReadLimit;
            break;
        }

        line[count++] = (CHAR)byte;
        m_ReadOffset++;

        if (count == INI_MAX_LINE)
        {
            break;
        }
    }

    line[count] = '\r';
    line[count + 1] = '\n';
    line[count + 2] = 0;
    return count;
}

//
// Reads lines until one begins with "[Name]" (case-sensitive); the file is then positioned after
// that line.
//
NTSTATUS CIniFile::FindSection(_In_ PCSTR Name)
{
    PAGED_CODE();

    CHAR pattern[INI_MAX_PATTERN + 1];
    RtlZeroMemory(pattern, sizeof(pattern));
    _snprintf(pattern, INI_MAX_PATTERN, "[%s]", Name);
    ULONG patternLength = (ULONG)strlen(pattern);

    for (;;)
    {
        LONG length = ReadLine();
        if (length < 0)
        {
            return STATUS_UNSUCCESSFUL;
        }
        if ((ULONG)length >= patternLength &&
            RtlCompareMemory(m_Buffers->Line, pattern, patternLength) == patternLength)
        {
            return STATUS_SUCCESS;
        }
    }
}

//
// In [TOLVEX], the line that begins with the hardware id (any case) followed by blanks and "=";
// the section name after it runs to a blank, CR or ";".
//
NTSTATUS CIniFile::FindDeviceEntry(_In_ PCSTR HardwareId)
{
    PAGED_CODE();

    NTSTATUS ntStatus = FindSection(IniDeviceSection);
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }

    ULONG idLength = (ULONG)strlen(HardwareId);
    PCSTR line = m_Buffers->Line;

    for (;;)
    {
        LONG readLength = ReadLine();
        if (readLength < 0)
        {
            return STATUS_UNSUCCESSFUL;
        }
        ULONG length = (ULONG)readLength;
        if (length > 0 && line[0] == '[')
        {
            return STATUS_UNSUCCESSFUL;
        }
        if (length < idLength || _strnicmp(line, HardwareId, idLength) != 0)
        {
            continue;
        }

        ULONG i = idLength;
        while (i < length && IsBlank(line[i]))
        {
            i++;
        }
        // A longer id that merely begins with this one is another device.
        if (i >= length || line[i] != '=')
        {
            continue;
        }
        i++;
        while (i < length && IsBlank(line[i]))
        {
            i++;
        }

        RtlZeroMemory(m_SectionName, sizeof(m_SectionName));
        ULONG nameLength = 0;
        while (i < length && nameLength < INI_MAX_SECTION_NAME &&
               !IsBlank(line[i]) && line[i] != ';')
        {
            m_SectionName[nameLength++] = line[i++];
        }
        return STATUS_SUCCESS;
    }
}

ULONG CIniFile::ReadVersion()
{
    PAGED_CODE();

    ULONG version = 0;
    if (!NT_SUCCESS(Open()))
    {
        return 0;
    }

    if (NT_SUCCESS(FindSection(IniVersionSection)))
    {
        for (;;)
        {
            LONG length = ReadLine();
            if (length < 0 || (length > 0 && m_Buffers->Line[0] == '['))
            {
                break;
            }
            if (NT_SUCCESS(ParseNumberLine((ULONG)length)))
            {
                version = m_Buffers->Value.FirstNumber;
                break;
            }
        }
    }

    Close();
    return version;
}

NTSTATUS CIniFile::OpenAndFindDevice()
{
    PAGED_CODE();

    NTSTATUS ntStatus = Open();
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = FindDeviceEntry(m_HardwareId);
    }
    if (!NT_SUCCESS(ntStatus))
    {
        Close();
    }
    return ntStatus;
}

NTSTATUS CIniFile::ImportAll()
{
    PAGED_CODE();

    LONG lineInHand = -1;
    while (NT_SUCCESS(ImportSection(&lineInHand)))
    {
    }
    return STATUS_SUCCESS;
}

//
// Whether the line in the buffer is "[name]" or "[name:subkey]" for the section to import; the
// subkey goes to the buffers. Only the first 128 bytes of the line are looked at.
//
BOOLEAN CIniFile::MatchSectionHeader(_In_ ULONG Length, _Out_ PBOOLEAN WithSubKey)
{
    PAGED_CODE();

    PCSTR line = m_Buffers->Line;
    ULONG nameLength = (ULONG)strlen(m_SectionName);
    ULONG limit = min(Length, (ULONG)INI_MAX_HEADER);

    *WithSubKey = FALSE;

    if (limit < nameLength + 2 || line[0] != '[' ||
        RtlCompareMemory(line + 1, m_SectionName, nameLength) != nameLength)
    {
        return FALSE;
    }

    ULONG i = 1 + nameLength;
    if (line[i] == ']')
    {
        return TRUE;
    }
    if (line[i] != ':')
    {
        return FALSE;
    }

    i++;
    ULONG subKeyLength = 0;
    while (i < limit && line[i] != ']')
    {
        if (subKeyLength == INI_MAX_SUBKEY)
        {
            return FALSE;
        }
        m_Buffers->SubKey[subKeyLength++] = (WCHAR)(UCHAR)line[i++];
    }
    if (i >= limit)
    {
        return FALSE;
    }
    m_Buffers->SubKey[subKeyLength] = 0;
    *WithSubKey = TRUE;
    return TRUE;
}

//
// Finds the next header of the section to import, starting with the line in hand, and writes
// its value lines. The section ends at the end of the file, at a header (kept in hand for the
// next search) or after a line that is not an accepted value line. STATUS_UNSUCCESSFUL when no
// header follows.
//
NTSTATUS CIniFile::ImportSection(_Inout_ PLONG LineInHand)
{
    PAGED_CODE();

    LONG length = (*LineInHand >= 0) ? *LineInHand : ReadLine();
    *LineInHand = -1;

    BOOLEAN withSubKey = FALSE;
    for (;;)
    {
        if (length < 0)
        {
            return STATUS_UNSUCCESSFUL;
        }
        if (MatchSectionHeader((ULONG)length, &withSubKey))
        {
            break;
        }
        length = ReadLine();
    }

    PCWSTR subKey = withSubKey ? m_Buffers->SubKey : NULL;
    BOOLEAN accepted = TRUE;

    for (;;)
    {
        length = ReadLine();
        if (length < 0)
        {
            break;
        }
        if (!accepted || (length > 0 && m_Buffers->Line[0] == '['))
        {
            *LineInHand = length;
            break;
        }

        accepted = NT_SUCCESS(ParseValueLine((ULONG)length));
        if (!accepted)
        {
            continue;
        }

        // An empty subkey name would open "Settings" itself; the registry refuses it as a subkey.
        PINI_VALUE value = &m_Buffers->Value;
        if (subKey == NULL || subKey[0] != 0)
        {
            // A write that fails is ignored.
            AccessSetting(m_DeviceObject, SETTINGS_WRITE, subKey, value->Name, value->Type,
                          value->Data, value->Length);
        }
    }
    return STATUS_SUCCESS;
}

//
// One value line: optional leading spaces, a name up to a blank or "=", the "=", then tokens
// separated by runs of commas and blanks up to the end of the line or ";":
//   "0xNN"              one byte
//   led by a digit      a 32-bit little-endian number
//   anything else       text, widened and appended (NumbersOnly: the number 0)
// The data is REG_SZ when the last token was text, REG_BINARY otherwise. A name over 127
// characters, a token over 79 (NumbersOnly: 19) or data over 1024 bytes refuse the line.
//
NTSTATUS CIniFile::ParseLine(_In_ ULONG Length, _In_ BOOLEAN NumbersOnly)
{
    PAGED_CODE();

    PCSTR line = m_Buffers->Line;
    PINI_VALUE value = &m_Buffers->Value;
    ULONG maxToken = NumbersOnly ? INI_MAX_NUMBER_TOKEN : INI_MAX_TEXT_TOKEN;

    value->Type = REG_BINARY;
    value->Length = 0;
    value->FirstNumber = 0;

    ULONG i = 0;
    while (i < Length && line[i] == ' ')
    {
        i++;
    }
    if (i >= Length || line[i] == ';')
    {
        return STATUS_UNSUCCESSFUL;
    }

    ULONG nameLength = 0;
    while (i < Length && !IsBlank(line[i]) && line[i] != '=')
    {
        if (nameLength == INI_MAX_VALUE_NAME)
        {
            return STATUS_UNSUCCESSFUL;
        }
        value->Name[nameLength++] = (WCHAR)(UCHAR)line[i++];
    }
    value->Name[nameLength] = 0;

    while (i < Length && line[i] != '=')
    {
        i++;
    }
    if (i >= Length)
    {
        return STATUS_UNSUCCESSFUL;
    }
    i++;

    BOOLEAN firstToken = TRUE;
    for (;;)
    {
        while (i < Length && (IsBlank(line[i]) || line[i] == ','))
        {
            i++;
        }
        if (i >= Length || line[i] == ';')
        {
            break;
        }

        PCSTR token = line + i;
        ULONG tokenLength = 0;
        while (i < Length && !IsBlank(line[i]) && line[i] != ',' && line[i] != ';')
        {
            i++;
            tokenLength++;
        }
        if (tokenLength > maxToken)
        {
            return STATUS_UNSUCCESSFUL;
        }

        BOOLEAN isByte = tokenLength == 4 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X');
        BOOLEAN isNumber = IsDecimalDigit(token[0]);
        ULONG number = (isByte || isNumber) ? ParseNumber(token, tokenLength) : 0;
        if (firstToken)
        {
            value->FirstNumber = number;
            firstToken = FALSE;
        }

        ULONG size = isByte ? 1 : ((isNumber || NumbersOnly) ? sizeof(ULONG) : tokenLength * sizeof(WCHAR));
        if (size > INI_MAX_DATA - value->Length)
        {
            return STATUS_UNSUCCESSFUL;
        }

        PUCHAR data = value->Data + value->Length;
        if (isByte)
        {
            data[0] = (UCHAR)number;
            value->Type = REG_BINARY;
        }
        else if (isNumber || NumbersOnly)
        {
            data[0] = (UCHAR)number;
            data[1] = (UCHAR)(number >> 8);
            data[2] = (UCHAR)(number >> 16);
            data[3] = (UCHAR)(number >> 24);
            value->Type = REG_BINARY;
        }
        else
        {
            for (ULONG k = 0; k < tokenLength; k++)
            {
                data[2 * k] = (UCHAR)token[k];
                data[2 * k + 1] = 0;
            }
            value->Type = REG_SZ;
        }
        value->Length += size;
    }

    return STATUS_SUCCESS;
}

NTSTATUS CIniFile::ParseValueLine(_In_ ULONG Length)
{
    PAGED_CODE();

    return ParseLine(Length, FALSE);
}

NTSTATUS CIniFile::ParseNumberLine(_In_ ULONG Length)
{
    PAGED_CODE();

    return ParseLine(Length, TRUE);
}

//
// "0x" or "0X" and hexadecimal digits, or decimal digits; 32-bit arithmetic that wraps. A
// character that is not a digit of the base counts as 0 in its place; a token that begins with
// anything else (a "-" too) is 0.
//
ULONG CIniFile::ParseNumber(_In_reads_(Length) const CHAR *Token, _In_ ULONG Length)
{
    ULONG number = 0;

    if (Length >= 2 && Token[0] == '0' && (Token[1] == 'x' || Token[1] == 'X'))
    {
        for (ULONG i = 2; i < Length; i++)
        {
            CHAR c = Token[i];
            ULONG digit = 0;
            if (c >= '0' && c <= '9')
            {
                digit = ULONG(c - '0');
            }
            else if (c >= 'a' && c <= 'f')
            {
                digit = ULONG(c - 'a' + 10);
            }
            else if (c >= 'A' && c <= 'F')
            {
                digit = ULONG(c - 'A' + 10);
            }
            number = number * 16 + digit;
        }
    }
    else if (Length >= 1 && IsDecimalDigit(Token[0]))
    {
        for (ULONG i = 0; i < Length; i++)
        {
            ULONG digit = IsDecimalDigit(Token[i]) ? ULONG(Token[i] - '0') : 0;
            number = number * 10 + digit;
        }
    }
    return number;
}
