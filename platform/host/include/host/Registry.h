//
// host/Registry.h: seeding and inspecting the simulated registry.
//
// Paths are full key paths such as "\Registry\Machine\SYSTEM\CurrentControlSet\Services\usbaudio";
// key and value names are case-insensitive and keep their case. The tree starts empty but for
// "\Registry\Machine" and its usual first-level keys, with every system.
//
#pragma once

#include <nt/kernel.h>
#include <nt/ob.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace host::registry {

struct Value {
    std::u16string name;
    ULONG type;
    std::vector<uint8_t> data;
};

// Creates the key and every missing parent.
void CreateKey(const std::u16string &path);
bool KeyExists(const std::u16string &path);
void DeleteKeyTree(const std::u16string &path);
std::vector<std::u16string> SubKeys(const std::u16string &path);
std::vector<Value> Values(const std::u16string &path);

// Creates the key when missing.
void SetValue(const std::u16string &path, const std::u16string &name, ULONG type, const std::vector<uint8_t> &data);
// REG_SZ (or REG_EXPAND_SZ) with its terminating NUL.
void SetString(const std::u16string &path, const std::u16string &name, const std::u16string &text,
               ULONG type = REG_SZ);
void SetMultiString(const std::u16string &path, const std::u16string &name, const std::vector<std::u16string> &texts);
void SetDword(const std::u16string &path, const std::u16string &name, ULONG value);
bool GetValue(const std::u16string &path, const std::u16string &name, Value *value);

// Every value the system under test wrote (ZwSetValueKey), in order.
struct Write {
    std::u16string path;
    std::u16string name;
    ULONG type;
    std::vector<uint8_t> data;
    int64_t interruptTime;
};
std::vector<Write> Writes();
void ClearWrites();

// The next `operation` ("create", "open", "query", "set") on a key whose path contains
// `pathPart` (case-insensitive) fails with `status`.
void FailNext(const std::string &operation, const std::u16string &pathPart, NTSTATUS status);

// A readable text form of the whole tree: one line per key ("\Registry\...") followed by one
// indented line per value ("name" = REG_TYPE text:"..." or hex:01 02 ...). Load merges a saved
// tree into the current one.
std::string ToText();
bool FromText(const std::string &text, std::string *error = nullptr);
// One key's lines as ToText gives them, without its subkeys; empty when there is no such key.
std::string KeyText(const std::u16string &path);
// Every key's lines as KeyText gives them, by upcased path (as TakeChangedKeys names keys).
std::map<std::u16string, std::string> KeyTexts();

// The keys created, deleted, or with a value added, changed or deleted since the last call (by
// anyone: the system under test, a test, FromText), by upcased path, in order; a parent comes
// before its subkeys. A value written with the type and data it holds changes nothing. A key
// deleted with its subtree is listed, its subkeys are not.
std::vector<std::u16string> TakeChangedKeys();
bool Save(const std::string &file);
bool Load(const std::string &file, std::string *error = nullptr);

// Narrow (ASCII) convenience.
std::u16string Path(const std::string &text);

} // namespace host::registry
