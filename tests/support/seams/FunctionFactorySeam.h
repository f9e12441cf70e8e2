//
// FunctionFactorySeam: lets a test put a factory of its own in place of an audio-function class's.
//
// A test program that wants it links support/seams/FunctionFactorySeam.cpp into itself (in its
// area.cmake); that file's factory table then takes the place of the driver's. Every class
// answers with the driver's factory until a test replaces it. Only the test thread touches it.
//
#pragma once

#include "usb/function/AudioFunctionChoice.h"

namespace testseam {

// Replaces the factory of FunctionClass; NULL gives it back its own.
void ReplaceFunctionFactory(AUDIO_FUNCTION_CLASS FunctionClass, PAUDIO_FUNCTION_FACTORY Factory);

// Every class with its own factory again.
void RestoreFunctionFactories();

// Replaces the factory of every class for the life of the object.
class ScopedFunctionFactory
{
public:
    explicit ScopedFunctionFactory(PAUDIO_FUNCTION_FACTORY Factory);
    ~ScopedFunctionFactory() { RestoreFunctionFactories(); }
};

} // namespace testseam
