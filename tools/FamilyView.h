//
// FamilyView.h: what a family B, C or D function made of the device at the start: the family,
// family D's variant and the string it came from, the default feature record and where it came
// from, and the class of the unit object behind every unit id.
//
// Family D's variant is the driver's rule (FamilyDVariantOf) replayed over the string the device
// answered after the choice of the class; the record is the function's own, and its origin is
// looked up in the build's tables; the unit classes are read from the live objects.
//
#pragma once

#include "model/EngineInfo.h"
#include "usb/function/AudioFunctionChoice.h"

#include <wdm.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CUsbAudioFunction;

namespace usbaudio_sim {

struct FamilyView {
    char family = 0;                           // 'B', 'C' or 'D'; 0: not a family function
    // Family D: the string the variant was read from (0: none could be read), its text and its
    // seventh code unit, and the variant the driver's rule gives (0: refused).
    uint8_t variantString = 0;
    std::u16string variantText;
    char16_t variantUnit = 0;
    UCHAR variant = 0;
    std::optional<EngineInfo> record;          // the function's default record, when it started
    std::vector<std::pair<ULONG, std::string>> units;   // unit id, class
};

char FamilyLetter(AUDIO_FUNCTION_CLASS functionClass);

// Family D's variant read as the driver reads it from the descriptor of string `index`, as
// ReadIdentificationString leaves it in a zeroed buffer.
void ReadFamilyDVariant(uint8_t index, const std::vector<uint8_t> &descriptor, FamilyView *view);

// The audio function the device object of `fdo` holds, if it holds one.
CUsbAudioFunction *FamilyFunctionOf(PDEVICE_OBJECT fdo);

// The record and unit classes of the family function the device object holds (none when the start
// failed and the function went with it).
void ReadFamilyFunction(PDEVICE_OBJECT fdo, FamilyView *view);

// Why family D refused the device, in plain words; empty when it did not.
std::string FamilyDRefusal(const FamilyView &view);

// The report's identification lines of a family function.
std::vector<std::string> FamilyLines(const FamilyView &view, uint16_t vendorId, uint16_t productId);

} // namespace usbaudio_sim
