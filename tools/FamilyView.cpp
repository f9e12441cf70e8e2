//
// FamilyView.cpp: what a family B, C or D function made of the device at the start: the family,
// family D's variant and the string it came from, the default feature record and where it came
// from, and the class of the unit object behind every unit id.
//
#include "tools/FamilyView.h"

#include "config/BuildConfig.h"
#include "driver/AdapterExtension.h"
#include "usb/device/UsbAudioDevice.h"
#include "usb/function/AudioFunctionChoice.h"
#include "usb/function/Uac1FamilyFunction.h"
#include "usb/units/FamilyBFeatureUnits.h"
#include "usb/units/FamilyCFeatureUnits.h"
#include "usb/units/FamilyDFeatureUnit.h"
#include "usb/units/FamilyTerminals.h"
#include "usb/units/Uac1FeatureUnit.h"
#include "usb/units/Uac1InputTerminal.h"
#include "usb/units/Uac1MixerUnit.h"
#include "usb/units/Uac1OutputTerminal.h"
#include "usb/units/Uac1SelectorUnit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace usbaudio_sim {

namespace family_detail {

struct DevicePeek : public CUsbAudioDevice {
    static PAUDIOFUNCTION Function(CUsbAudioDevice *d) { return static_cast<DevicePeek *>(d)->m_FunctionAudio; }
};

struct RecordPeek : public CUsbAudioFunction {
    static EngineInfo Default(CUsbAudioFunction *f) { return static_cast<RecordPeek *>(f)->m_DefaultEngineInfo; }
};

// Whether the unit is an object of class T itself: the same virtual table as a new T.
template <class T> bool IsOfClass(CUacUnit *unit)
{
    // A throwaway T, built with a null first argument and 0, exists only to supply the virtual
    // table of class T. If the allocation fails, the unit counts as not of class T, so
    // UnitClassName moves on to the next entry.
    T *reference = new (NonPagedPoolNx, POOL_TAG('T', 'o', 'o', 'l')) T(nullptr, 0);
    if (reference == nullptr) {
        return false;
    }
    // AddRef then Release leaves the reference object's lifetime to its own reference count.
    // `expected` is copied before Release, so the comparison never touches the object afterwards.
    reference->AddRef();
    // Compares the first pointer-sized word of the two CUacUnit subobjects, the virtual-table
    // pointer. An object of a class derived from T has a different table, so only the exact class
    // matches.
    const void *expected = *reinterpret_cast<void *const *>(static_cast<CUacUnit *>(reference));
    const void *actual = *reinterpret_cast<void *const *>(unit);
    reference->Release();
    return expected == actual;
}

// Pairs the test for class C with C's name, spelled as written, so the report shows the class name
// itself.
#define FAMILY_UNIT_CLASS(C) {IsOfClass<C>, #C}

inline std::string UnitClassName(CUacUnit *unit)
{
    // Built once on first use and searched from first to last. Because the test is an exact-class
    // match, at most one of the sixteen entries fits a unit. A lookup can allocate up to sixteen
    // reference objects.
    static const struct {
        bool (*is)(CUacUnit *);
        const char *name;
    } classes[] = {
        FAMILY_UNIT_CLASS(CFamilyBFeatureUnitId9),  FAMILY_UNIT_CLASS(CFamilyBFeatureUnitId10),
        FAMILY_UNIT_CLASS(CFamilyBFeatureUnitId13), FAMILY_UNIT_CLASS(CFamilyBInputTerminal),
        FAMILY_UNIT_CLASS(CFamilyBOutputTerminal),  FAMILY_UNIT_CLASS(CFamilyCFeatureUnitId9),
        FAMILY_UNIT_CLASS(CFamilyCFeatureUnitId10), FAMILY_UNIT_CLASS(CFamilyCFeatureUnitId13),
        FAMILY_UNIT_CLASS(CFamilyCInputTerminal),   FAMILY_UNIT_CLASS(CFamilyCOutputTerminal),
        FAMILY_UNIT_CLASS(CFamilyDFeatureUnit),     FAMILY_UNIT_CLASS(CUac1FeatureUnit),
        FAMILY_UNIT_CLASS(CUac1InputTerminal),      FAMILY_UNIT_CLASS(CUac1OutputTerminal),
        FAMILY_UNIT_CLASS(CUac1MixerUnit),          FAMILY_UNIT_CLASS(CUac1SelectorUnit),
    };
    for (const auto &c : classes) {
        if (c.is(unit)) {
            return c.name;
        }
    }
    // Any unit whose class is not among the sixteen listed gets this text.
    return "another class";
}

#undef FAMILY_UNIT_CLASS

// Zero-padded to `digits`: Hex(0x1A, 2) gives "0x1A" and Hex(0x5, 4) gives "0x0005". Sixteen bytes
// hold "0x", eight digits and the terminator.
inline std::string Hex(unsigned value, int digits)
{
    char text[16];
    snprintf(text, sizeof(text), "0x%0*X", digits, value);
    return text;
}

// Stops at the first zero code unit and shows anything outside printable ASCII as '?', so a string
// holding "é" prints "?".
inline std::string Text(const std::u16string &text)
{
    std::string out;
    for (char16_t c : text) {
        if (c == 0) {
            break;
        }
        out.push_back(c >= 0x20 && c < 0x7F ? char(c) : '?');
    }
    return out;
}

} // namespace family_detail

// Only the three family classes map to a letter. Every other class gives 0, which FamilyView
// treats as "not a family function".
char FamilyLetter(AUDIO_FUNCTION_CLASS functionClass)
{
    switch (functionClass) {
    case AudioFunctionFamilyB: return 'B';
    case AudioFunctionFamilyC: return 'C';
    case AudioFunctionFamilyD: return 'D';
    default: return 0;
    }
}

void ReadFamilyDVariant(uint8_t index, const std::vector<uint8_t> &descriptor, FamilyView *view)
{
    // The buffer is zeroed first and receives at most IDENTIFICATION_STRING_BYTES, so a short
    // descriptor leaves zeros at the end and a long one is cut off.
    UCHAR buffer[IDENTIFICATION_STRING_BYTES] = {};
    memcpy(buffer, descriptor.data(), std::min<size_t>(descriptor.size(), sizeof(buffer)));
    view->variantString = index;
    view->variantText.clear();
    // Skips the descriptor's two header bytes and joins little-endian byte pairs while both bytes
    // lie inside the buffer and inside the descriptor. For example, a 10-byte descriptor yields
    // four code units.
    for (size_t i = 2; i + 1 < sizeof(buffer) && i + 1 < descriptor.size(); i += 2) {
        view->variantText.push_back(char16_t(buffer[i] | buffer[i + 1] << 8));
    }
    // The variant's code unit sits after the two-byte header. It is taken from the zero-padded
    // buffer, so a string that ends earlier gives 0 here, which FamilyDRefusal reports as the
    // string ending too soon.
    const size_t at = 2 + 2 * FAMILY_D_VARIANT_UNIT;
    view->variantUnit = char16_t(buffer[at] | buffer[at + 1] << 8);
    // The variant comes from the driver's own rule applied to the same padded buffer, so it agrees
    // with what the driver decided.
    view->variant = FamilyDVariantOf(buffer);
}

CUsbAudioFunction *FamilyFunctionOf(PDEVICE_OBJECT fdo)
{
    // Returns null for a null fdo, a device object without an adapter extension, or an extension
    // that holds no audio function.
    auto *extension = fdo ? GetAdapterExtension(fdo) : nullptr;
    if (extension == nullptr || extension->AudioFunction == nullptr) {
        return nullptr;
    }
    // The extension's AudioFunction is taken as a CUsbAudioDevice by way of CAudioHal. The
    // function that device holds is then taken as a CUsbAudioFunction the same way.
    auto *device = static_cast<CUsbAudioDevice *>(static_cast<CAudioHal *>(extension->AudioFunction));
    PAUDIOFUNCTION audio = family_detail::DevicePeek::Function(device);
    return audio ? static_cast<CUsbAudioFunction *>(static_cast<CAudioHal *>(audio)) : nullptr;
}

void ReadFamilyFunction(PDEVICE_OBJECT fdo, FamilyView *view)
{
    CUsbAudioFunction *function = FamilyFunctionOf(fdo);
    if (function == nullptr) {
        return;
    }
    // The record is set only when a function exists, so it stays empty after a failed start and
    // FamilyLines then prints no record line.
    view->record = family_detail::RecordPeek::Default(function);
    // Units that GetUnit refuses are skipped. Entries are appended, so calling this twice on one
    // view lists every unit twice.
    for (ULONG i = 0; i < function->GetUnitCount(); i++) {
        ITopoEntity *entity = nullptr;
        if (NT_SUCCESS(function->GetUnit(i, &entity))) {
            auto *unit = static_cast<CUacUnit *>(static_cast<CTopoEntity *>(entity));
            view->units.push_back({unit->GetId(), family_detail::UnitClassName(unit)});
        }
    }
}

std::string FamilyDRefusal(const FamilyView &view)
{
    // A reason is given only for family D with variant 0, the refusal value. Every other view gets
    // an empty string.
    if (view.family != 'D' || view.variant != 0) {
        return "";
    }
    if (view.variantString == 0) {
        return "family D: the identification string could not be read again for the variant";
    }
    // The unit's text is built once. A zero unit and a present but unserved unit then get
    // different sentence shapes.
    std::string unit = view.variantUnit == 0 ? std::string("nothing (the string ends after six characters)")
                                             : "'" + family_detail::Text(std::u16string(1, view.variantUnit)) + "'";
    if (view.variantUnit == 0) {
        return "family D variant: " + unit + " at the seventh character of string " +
               family_detail::Hex(view.variantString, 2) + ", which names no variant this driver serves (5 or 6)";
    }
    return "family D variant " + unit + " (seventh character of string " + family_detail::Hex(view.variantString, 2) +
           ") is not one this driver serves (5 or 6)";
}

namespace {

// Where a family's default record comes from.
std::string FamilyRecordSource(const FamilyView &view, uint16_t vendorId, uint16_t productId)
{
    // The device is written as vendor:product with four hex digits each, for example
    // "0x1234:0xABCD".
    const std::string device = family_detail::Hex(vendorId, 4) + ":" + family_detail::Hex(productId, 4);
    switch (view.family) {
    case 'B':
        return "the family's record";
    case 'C': {
        // Family C is compared with the build's one listed device. The outcome changes only the
        // wording, not the record.
        const BuildConfig::DeviceId &listed = BuildConfig::FamilyCListedDevice;
        return vendorId == listed.VendorId && productId == listed.ProductId
                   ? "the record of the family's listed device " + device
                   : "the family's record; " + device + " is not its listed device";
    }
    case 'D':
        // Variant 5 gets its own record whatever the device, so the table is not searched.
        if (view.variant == FAMILY_D_VARIANT_5) {
            return "variant 5's record; the table of devices is not consulted";
        }
        // The first row whose vendor and product match is reported, counting from zero. If no row
        // matches, the variant 6 default wording is used.
        for (size_t row = 0; row < RTL_NUMBER_OF(BuildConfig::FamilyDDevices); row++) {
            const BuildConfig::FamilyDRow &entry = BuildConfig::FamilyDDevices[row];
            if (entry.VendorId == vendorId && entry.ProductId == productId) {
                return "row " + std::to_string(row) + " of this build's family-D table (" + device + "), record " +
                       std::to_string(entry.Record);
            }
        }
        return "variant 6's record for devices not in this build's family-D table (" + device + ")";
    default:
        return "";
    }
}

} // namespace

std::vector<std::string> FamilyLines(const FamilyView &view, uint16_t vendorId, uint16_t productId)
{
    using family_detail::Hex;
    std::vector<std::string> lines;
    // A view with no family produces no lines, so the report leaves this section out.
    if (view.family == 0) {
        return lines;
    }
    std::string family = "family      " + std::string(1, view.family);
    if (view.family == 'D') {
        // An accepted family D device shows its variant and the string it came from. A refused one
        // shows FamilyDRefusal's reason instead.
        if (view.variant != 0) {
            family += ", variant " + std::to_string(view.variant) + ": the seventh character of string " +
                      Hex(view.variantString, 2) + " \"" + family_detail::Text(view.variantText) + "\"";
        } else {
            family += ": no: " + FamilyDRefusal(view);
        }
    }
    lines.push_back(family);
    if (view.record) {
        const EngineInfo &r = *view.record;
        lines.push_back("record      feature mask " + Hex(r.FeatureMask, 8) + ", second word " + Hex(r.FeatureMask2, 8) +
                        ", flags " + Hex(r.Flags, 8) + " (" + FamilyRecordSource(view, vendorId, productId) + ")");
    }
    for (const auto &[id, className] : view.units) {
        // The id is left-aligned in seven columns so the class names line up. Unit 9 gives "unit 9
        // " followed by the class name.
        char head[24];
        snprintf(head, sizeof(head), "unit %-7lu", (unsigned long)id);
        lines.push_back(head + className);
    }
    return lines;
}

} // namespace usbaudio_sim
