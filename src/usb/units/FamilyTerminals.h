//
// FamilyTerminals.h: the input and output terminals of family B and family C devices.
//
// They are the class 1.0 terminals, built more simply: the devices list no jacks and offer no
// choice of output type, so a terminal reads nothing from the device, has one category and
// builds one node. An output terminal's category follows its type, USB streaming included, so
// that the streaming end of a capture path stays a streaming terminal. What the terminals answer
// once built is the class 1.0 terminals' own.
//
#pragma once

#include "usb/units/Uac1InputTerminal.h"
#include "usb/units/Uac1OutputTerminal.h"

class CFamilyInputTerminal : public CUac1InputTerminal
{
public:
    CFamilyInputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id, _In_ ULONG NodeTag);

    NTSTATUS BuildNodes(_In_ CAudioHal *AudioFunction) override;
};

class CFamilyOutputTerminal : public CUac1OutputTerminal
{
public:
    CFamilyOutputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id, _In_ ULONG NodeTag);

    NTSTATUS BuildNodes(_In_ CAudioHal *AudioFunction) override;
};

class CFamilyBInputTerminal : public CFamilyInputTerminal
{
public:
    CFamilyBInputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);
};

class CFamilyBOutputTerminal : public CFamilyOutputTerminal
{
public:
    CFamilyBOutputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);
};

class CFamilyCInputTerminal : public CFamilyInputTerminal
{
public:
    CFamilyCInputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);
};

class CFamilyCOutputTerminal : public CFamilyOutputTerminal
{
public:
    CFamilyCOutputTerminal(_In_opt_ PUNKNOWN UnknownOuter, _In_ ULONG Id);
};
