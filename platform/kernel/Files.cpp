//
// Files under "\SystemRoot\": a host folder chosen when the system starts. Each name component
// is matched case-insensitively against the folder's entries; "." and "..", empty components,
// characters Windows refuses in names and symbolic links are refused, so nothing outside the
// folder can be reached. Files open for reading only and are read whole when opened.
//
#include "Internal.h"

#include <host/Files.h>
#include <host/Object.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Holds plain pointers, so the raw block from CreateObject needs no constructor; the cleanup
// passed in ZwCreateFile deletes both. The name is the path below the root as the caller spelled
// it, and failure plans are matched against it. The position moves on only after reads that use
// the current position.
struct FileObject {
    std::string *name;
    std::vector<uint8_t> *content;
    uint64_t position;
};

// A planned read failure. Any read of a file whose name contains namePart, and whose range reaches
// offset, returns status. Unlike an open failure, it stays in force until ClearFailures or
// ResetFiles.
struct ReadFailure {
    std::string namePart;
    uint64_t offset;
    NTSTATUS status;
};

// Guards the root and both failure lists. The open-file count is atomic and is read without it.
std::mutex g_filesLock;
std::string g_systemRoot;
// Each entry is used up by the first open whose name contains its text.
std::vector<std::pair<std::string, NTSTATUS>> g_openFailures;
std::vector<ReadFailure> g_readFailures;
std::atomic<size_t> g_openFiles{0};

POBJECT_TYPE FileType()
{
    static POBJECT_TYPE type = host::ob::CreateType("SystemRootFile");
    return type;
}

// Uppercases ASCII letters only. That is enough here because ValidComponent admits only characters
// 0x20 to 0x7E.
std::string Upper(std::string s)
{
    for (char &c : s) {
        if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    }
    return s;
}

// Compares without regard to case. An empty fragment matches every name.
bool Contains(const std::string &name, const std::string &fragment) { return Upper(name).find(Upper(fragment)) != std::string::npos; }

// Backslashes never reach this check, because Locate splits on them. Anything outside printable
// ASCII is refused along with the Windows-reserved characters.
bool ValidComponent(const std::u16string &c)
{
    if (c.empty() || c == u"." || c == u"..") {
        return false;
    }
    for (char16_t ch : c) {
        if (ch < 0x20 || ch == u'/' || ch == u':' || ch == u'*' || ch == u'?' || ch == u'"' || ch == u'<' ||
            ch == u'>' || ch == u'|' || ch > 0x7E) {
            return false;
        }
    }
    return true;
}

// Finds `component` in `folder`, ignoring case; refuses symbolic links.
bool FindEntry(const fs::path &folder, const std::string &component, fs::path *found)
{
    // The error-code overload means an unreadable folder simply yields no match instead of
    // throwing.
    std::error_code ec;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder, ec)) {
        if (Upper(entry.path().filename().string()) != Upper(component)) {
            continue;
        }
        // The first entry that matches decides the result. If it is a link, the lookup fails even
        // when another entry differs only in case.
        if (entry.is_symlink(ec)) {
            return false;
        }
        *found = entry.path();
        return true;
    }
    return false;
}

// Example: "\SystemRoot\Data\a.bin" gives the components "Data" and "a.bin". A trailing backslash
// makes an empty component, which is STATUS_OBJECT_NAME_INVALID. A missing last component is
// STATUS_OBJECT_NAME_NOT_FOUND. A missing or non-folder earlier component is
// STATUS_OBJECT_PATH_NOT_FOUND.
NTSTATUS Locate(const std::u16string &name, fs::path *path, std::string *relative)
{
    static const std::u16string kPrefix = u"\\SYSTEMROOT\\";
    if (name.size() <= kPrefix.size() || kern::Upcase(name.substr(0, kPrefix.size())) != kPrefix) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    // Held for the whole walk, so the root cannot change partway through it.
    std::lock_guard<std::mutex> guard(g_filesLock);
    if (g_systemRoot.empty()) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    std::vector<std::string> components;
    std::u16string rest = name.substr(kPrefix.size());
    size_t i = 0;
    while (true) {
        size_t j = rest.find(u'\\', i);
        std::u16string c = rest.substr(i, j == std::u16string::npos ? std::u16string::npos : j - i);
        if (!ValidComponent(c)) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        components.push_back(kern::Narrow(c));
        if (j == std::u16string::npos) {
            break;
        }
        i = j + 1;
    }
    fs::path current = g_systemRoot;
    for (size_t k = 0; k < components.size(); k++) {
        fs::path next;
        if (!FindEntry(current, components[k], &next)) {
            return k + 1 == components.size() ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
        }
        std::error_code ec;
        if (k + 1 < components.size() && !fs::is_directory(next, ec)) {
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
        current = next;
    }
    std::error_code ec;
    if (fs::is_directory(current, ec)) {
        return STATUS_FILE_IS_A_DIRECTORY;
    }
    *path = current;
    *relative = kern::Narrow(rest);
    return STATUS_SUCCESS;
}

} // namespace

namespace kern {

// Begins a run with a new root, no planned failures and the open-file count at zero.
void ResetFiles(const std::string &systemRoot)
{
    std::lock_guard<std::mutex> guard(g_filesLock);
    g_systemRoot = systemRoot;
    g_openFailures.clear();
    g_readFailures.clear();
    g_openFiles = 0;
}

} // namespace kern

// Supports only FILE_OPEN of a full "\SystemRoot\" name with no root handle, and for reading. The
// handle is created whatever share, attribute and option flags are passed.
NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "ZwCreateFile", KERNEL_CALLER);
    *FileHandle = NULL;
    auto finish = [&](NTSTATUS status, ULONG_PTR information) {
        IoStatusBlock->Status = status;
        IoStatusBlock->Information = information;
        return status;
    };
    if (!ObjectAttributes || !ObjectAttributes->ObjectName || ObjectAttributes->RootDirectory) {
        return finish(STATUS_INVALID_PARAMETER, 0);
    }
    if (CreateDisposition != FILE_OPEN) {
        return finish(STATUS_NOT_SUPPORTED, 0);
    }
    if (DesiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE)) {
        return finish(STATUS_ACCESS_DENIED, 0);
    }
    std::u16string name = kern::FromUnicodeString(ObjectAttributes->ObjectName);
    fs::path path;
    std::string relative;
    NTSTATUS status = Locate(name, &path, &relative);
    if (!NT_SUCCESS(status)) {
        return finish(status, 0);
    }
    {
        std::lock_guard<std::mutex> guard(g_filesLock);
        // Runs only after Locate has found the file, so a planned open failure never fires for a
        // name that does not exist.
        for (auto it = g_openFailures.begin(); it != g_openFailures.end(); ++it) {
            if (Contains(relative, it->first)) {
                status = it->second;
                g_openFailures.erase(it);
                return finish(status, 0);
            }
        }
    }
    // A file that was found but that the host cannot open is reported as access denied.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return finish(STATUS_ACCESS_DENIED, 0);
    }
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string text = bytes.str();
    // The cleanup runs when the last reference goes. It frees the copies and lowers the open-file
    // count.
    auto *file = (FileObject *)host::ob::CreateObject(FileType(), sizeof(FileObject), [](PVOID b) {
        auto *f = (FileObject *)b;
        delete f->name;
        delete f->content;
        g_openFiles--;
    });
    file->name = new std::string(relative);
    file->content = new std::vector<uint8_t>(text.begin(), text.end());
    file->position = 0;
    g_openFiles++;
    *FileHandle = host::ob::InsertHandle(file, DesiredAccess, (ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE) != 0);
    // Drops the reference CreateObject returned, so from here on the handle keeps the file alive.
    ObDereferenceObject(file);
    return finish(STATUS_SUCCESS, FILE_OPENED);
}

// Runs synchronously. Event, ApcRoutine, ApcContext and Key are not used.
NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "ZwReadFile", KERNEL_CALLER);
    PVOID object;
    NTSTATUS status = ObReferenceObjectByHandle(FileHandle, FILE_READ_DATA, FileType(), KernelMode, &object, NULL);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto *file = (FileObject *)object;
    // FILE_USE_FILE_POINTER_POSITION (-2) or no offset: the current position.
    bool usePosition = !ByteOffset || (ByteOffset->HighPart == -1 && ByteOffset->LowPart == 0xFFFFFFFE);
    if (!usePosition && ByteOffset->QuadPart < 0) {
        ObDereferenceObject(object);
        return STATUS_INVALID_PARAMETER;
    }
    uint64_t offset = usePosition ? file->position : (uint64_t)ByteOffset->QuadPart;
    {
        std::lock_guard<std::mutex> guard(g_filesLock);
        for (const ReadFailure &f : g_readFailures) {
            // A failure planned at offset 100 reaches a read at offset 64 of length 64, because
            // 100 - 64 = 36 < 64. A zero-length read counts as one byte, so it fails only at
            // exactly the planned offset.
            bool reaches = f.offset >= offset && f.offset - offset < std::max<uint64_t>(Length, 1);
            if (reaches && Contains(*file->name, f.namePart)) {
                IoStatusBlock->Status = f.status;
                IoStatusBlock->Information = 0;
                ObDereferenceObject(object);
                return f.status;
            }
        }
    }
    uint64_t size = file->content->size();
    // With size 100, a 10-byte read at offset 100 returns STATUS_END_OF_FILE. A zero-length read
    // there succeeds with 0 bytes.
    if (Length != 0 && offset >= size) {
        status = STATUS_END_OF_FILE;
        IoStatusBlock->Information = 0;
    } else {
        // With size 100, offset 90 and length 64, n is 10 and the position becomes 100.
        uint64_t n = std::min<uint64_t>(Length, size > offset ? size - offset : 0);
        memcpy(Buffer, file->content->data() + offset, n);
        file->position = offset + n;
        status = STATUS_SUCCESS;
        IoStatusBlock->Information = n;
    }
    IoStatusBlock->Status = status;
    ObDereferenceObject(object);
    return status;
}

namespace host::files {

std::string SystemRoot()
{
    std::lock_guard<std::mutex> guard(g_filesLock);
    return g_systemRoot;
}

void FailOpen(const std::string &namePart, NTSTATUS status)
{
    std::lock_guard<std::mutex> guard(g_filesLock);
    g_openFailures.push_back({namePart, status});
}

void FailRead(const std::string &namePart, uint64_t offset, NTSTATUS status)
{
    std::lock_guard<std::mutex> guard(g_filesLock);
    g_readFailures.push_back({namePart, offset, status});
}

void ClearFailures()
{
    std::lock_guard<std::mutex> guard(g_filesLock);
    g_openFailures.clear();
    g_readFailures.clear();
}

// Read without the lock, so the count may change right after it is returned.
size_t OpenFileCount() { return g_openFiles; }

} // namespace host::files
