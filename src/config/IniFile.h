//
// IniFile.h: CIniFile, the reader that imports settings from an INI file in the Windows directory.
//
// The file names its version in [VERSION], maps hardware ids to section names in [TOLVEX], and
// holds the sections whose value lines are written under the driver key's "Settings" subkey (or
// a subkey of it). The device object uses the reader once per start, at PASSIVE_LEVEL:
//
//     BuildPath, ReadVersion, and when the file is newer than "IniVersion":
//     OpenAndFindDevice, ImportAll.
//
// Everything in the file is untrusted: every scan is bounded by the line it runs over, and a line
// over a limit is refused as a whole.
//
#pragma once

#include <portcls.h>

#include "util/PoolTag.h"

// The reader object (NonPagedPoolNx) and its buffers (PagedPool).
#define INI_FILE_TAG            POOL_TAG('P', 'I', 'N', 'I')
#define INI_BUFFER_TAG          POOL_TAG(' ', 'I', 'N', 'I')

// A line is returned in pieces of at most this many bytes; each piece is followed by CR LF.
#define INI_MAX_LINE            4097

// Bytes read from the file at once behind the line reader.
#define INI_READ_BLOCK          4096

#define INI_MAX_SECTION_NAME    49      // characters of the section named in [TOLVEX]
#define INI_MAX_HARDWARE_ID     99      // characters of the device's hardware id
#define INI_MAX_PATH            99      // characters of "\SystemRoot\" and the file name
#define INI_MAX_VALUE_NAME      127     // characters of a value name
#define INI_MAX_SUBKEY          79      // characters of a [name:subkey] subkey
#define INI_MAX_DATA            1024    // bytes of one value's data

// What ParseValueLine hands over for one accepted value line.
typedef struct _INI_VALUE
{
    WCHAR   Name[INI_MAX_VALUE_NAME + 1];
    ULONG   Type;                           // REG_SZ or REG_BINARY
    ULONG   Length;                         // bytes of Data
    ULONG   FirstNumber;                    // ParseNumberLine: the first token's number
    UCHAR   Data[INI_MAX_DATA];
} INI_VALUE, *PINI_VALUE;

// The reader's paged buffers, one allocation.
typedef struct _INI_BUFFERS
{
    CHAR        Line[INI_MAX_LINE + 3];     // the current piece, CR LF, and a spare zero
    UCHAR       Block[INI_READ_BLOCK];      // file bytes from BlockOffset on
    INI_VALUE   Value;
    WCHAR       SubKey[INI_MAX_SUBKEY + 1];
} INI_BUFFERS, *PINI_BUFFERS;

class CIniFile
{
public:
    explicit CIniFile(_In_ PDEVICE_OBJECT DeviceObject);
    ~CIniFile();

    // `new (NonPagedPoolNx, INI_FILE_TAG) CIniFile(...)`: zero-filled, NULL when the pool is
    // exhausted.
    static void *operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept;
    static void operator delete(void *Memory);
    static void operator delete(void *Memory, POOL_TYPE PoolType, ULONG Tag);

    // Allocates the buffers, reads the device's first hardware id and builds the file's path from
    // "ModuleName" (a bare file name) or the default name. STATUS_INSUFFICIENT_RESOURCES, or the
    // failure of the hardware-id query.
    NTSTATUS BuildPath();

    // The first number of the first value line in [VERSION]; 0 when the file, the section or
    // such a line is missing. The file is closed again.
    ULONG ReadVersion();

    // Opens the file and reads through [TOLVEX] up to the device's line. On failure the file is
    // closed again.
    NTSTATUS OpenAndFindDevice();

    // Writes every value line of every section named by the device's line that follows it.
    // Always STATUS_SUCCESS.
    NTSTATUS ImportAll();

    void Close();

    // What BuildPath found, for reports.
    PCSTR GetHardwareId() const { return m_HardwareId; }
    PCWSTR GetPath() const { return m_Path; }

private:
    NTSTATUS Open();
    NTSTATUS ReadByte(_Out_ PUCHAR Byte, _Out_ PBOOLEAN Empty);
    LONG ReadLine();
    NTSTATUS FindSection(_In_ PCSTR Name);
    NTSTATUS FindDeviceEntry(_In_ PCSTR HardwareId);
    NTSTATUS ImportSection(_Inout_ PLONG LineInHand);
    BOOLEAN MatchSectionHeader(_In_ ULONG Length, _Out_ PBOOLEAN WithSubKey);
    NTSTATUS ParseLine(_In_ ULONG Length, _In_ BOOLEAN NumbersOnly);
    NTSTATUS ParseValueLine(_In_ ULONG Length);
    NTSTATUS ParseNumberLine(_In_ ULONG Length);
    void ReadModuleName(_Out_writes_(FileNameChars) PWCHAR FileName, _In_ ULONG FileNameChars);
    static ULONG ParseNumber(_In_reads_(Length) const CHAR *Token, _In_ ULONG Length);

    HANDLE              m_FileHandle;
    IO_STATUS_BLOCK     m_IoStatus;
    PINI_BUFFERS        m_Buffers;
    CHAR                m_SectionName[INI_MAX_SECTION_NAME + 1];
    CHAR                m_HardwareId[INI_MAX_HARDWARE_ID + 1];
    LONG                m_ReadOffset;
    LONG                m_ReadLimit;
    PDEVICE_OBJECT      m_DeviceObject;
    WCHAR               m_Path[INI_MAX_PATH + 1];

    // The block of file bytes behind ReadLine: m_BlockLength bytes from m_BlockOffset.
    LONG                m_BlockOffset;
    ULONG               m_BlockLength;
};

typedef CIniFile *PINIFILE;
