//
// FamilyASwitchNodes.h: the two on/off nodes that only family-A feature units build.
//
// CPersistentSwitchNode is the mute position of a recording unit on the switch device: the
// driver keeps and saves its value, and the device never hears of it. It is bound, read, refreshed
// and switched between control modes as a mute node is.
//
// CRegisterSwitchNode is the one switch of a recording unit on the register device: a single
// channel (index 0) whose value lights the chip's LED bits on register 1 through the family-A
// function. The value is kept and saved only once the chip took the write; Restore writes the
// register again.
//
// PASSIVE_LEVEL, as every control node.
//
#pragma once

#include "usb/units/UacNodes.h"

class CUacUnit;
class CUac1FamilyAFunction;

// Chip register 1: the LED bits the mute and switch nodes drive.
#define FAMILY_A_LED_REGISTER       1
#define FAMILY_A_LED_MASK           0x30
#define FAMILY_A_LED_BITS_HIGH      0x30
#define FAMILY_A_LED_BITS_LOW       0x10

class CPersistentSwitchNode : public CUacMuteControl
{
public:
    CPersistentSwitchNode(PUNKNOWN UnknownOuter, ULONG Id) : CUacMuteControl(UnknownOuter, Id) {}
    virtual ~CPersistentSwitchNode();

    // Caches and saves the value; no request. An index at or beyond the count:
    // STATUS_INVALID_PARAMETER.
    STDMETHODIMP_(NTSTATUS) SetValue(ULONG Channel, BYTE Value);
};

class CRegisterSwitchNode : public CUacSoftSwitchControl
{
public:
    CRegisterSwitchNode(PUNKNOWN UnknownOuter, ULONG Id)
        : CUacSoftSwitchControl(UnknownOuter, Id), m_Function(NULL)
    {
    }
    virtual ~CRegisterSwitchNode();

    // A unit's node builder: one channel with its saved value, and the function (Context, the
    // CUac1FamilyAFunction; none leaves the node unable to set).
    static NTSTATUS Bind(_In_ ITopoEntity *Node, _In_ CUacUnit *Unit,
                         _In_ PDEVICE_OBJECT DeviceObject, _In_opt_ PVOID Context);

    // Index 0 only.
    STDMETHODIMP_(NTSTATUS) GetValue(ULONG Channel, PBYTE Value);
    // Index 0 only, with a function: register 1's LED bits 0x10 when on, 0x30 when off; then the
    // value is cached and saved. The write's failure is returned and nothing is kept.
    STDMETHODIMP_(NTSTATUS) SetValue(ULONG Channel, BYTE Value);

private:
    CUac1FamilyAFunction *m_Function;   // no reference: the function holds the unit
};
