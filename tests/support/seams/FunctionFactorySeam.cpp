//
// FunctionFactorySeam.cpp: the factory table of the test programs that link this file.
//
#include "support/seams/FunctionFactorySeam.h"

namespace {

PAUDIO_FUNCTION_FACTORY s_Replacements[AudioFunctionClassCount];

// The class's replacement when there is one, else the driver's factory.
template <AUDIO_FUNCTION_CLASS Class, PAUDIO_FUNCTION_FACTORY Own>
NTSTATUS Factory(PUNKNOWN *Unknown, PUNKNOWN UnknownOuter, USHORT VendorId, USHORT ProductId)
{
    PAUDIO_FUNCTION_FACTORY factory = s_Replacements[Class] ? s_Replacements[Class] : Own;
    return factory(Unknown, UnknownOuter, VendorId, ProductId);
}

} // namespace

// In the order of AUDIO_FUNCTION_CLASS, as the driver's table.
const PAUDIO_FUNCTION_FACTORY g_AudioFunctionFactories[AudioFunctionClassCount] = {
    Factory<AudioFunctionUac2, CreateUac2AudioFunction>,
    Factory<AudioFunctionFamilyA, CreateUac1FamilyAFunction>,
    Factory<AudioFunctionFamilyB, CreateUac1FamilyBFunction>,
    Factory<AudioFunctionFamilyC, CreateUac1FamilyCFunction>,
    Factory<AudioFunctionFamilyD, CreateUac1FamilyDFunction>,
    Factory<AudioFunctionGeneric, CreateUsbAudioFunction>,
};

namespace testseam {

void ReplaceFunctionFactory(AUDIO_FUNCTION_CLASS FunctionClass, PAUDIO_FUNCTION_FACTORY Factory)
{
    if (ULONG(FunctionClass) < ULONG(AudioFunctionClassCount)) {
        s_Replacements[FunctionClass] = Factory;
    }
}

void RestoreFunctionFactories()
{
    for (PAUDIO_FUNCTION_FACTORY &replacement : s_Replacements) {
        replacement = nullptr;
    }
}

ScopedFunctionFactory::ScopedFunctionFactory(PAUDIO_FUNCTION_FACTORY Factory)
{
    for (ULONG c = 0; c < ULONG(AudioFunctionClassCount); c++) {
        ReplaceFunctionFactory(AUDIO_FUNCTION_CLASS(c), Factory);
    }
}

} // namespace testseam
