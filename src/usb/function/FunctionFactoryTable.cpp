//
// FunctionFactoryTable.cpp
//
// The factory of each audio-function class.
//
#include "usb/function/AudioFunctionChoice.h"

const PAUDIO_FUNCTION_FACTORY g_AudioFunctionFactories[AudioFunctionClassCount] =
{
    CreateUac2AudioFunction,
    CreateUac1FamilyAFunction,
    CreateUac1FamilyBFunction,
    CreateUac1FamilyCFunction,
    CreateUac1FamilyDFunction,
    CreateUsbAudioFunction,
};
