//
// The family-D effect nodes as the benchmarks build them: the ZPR node followed by the
// virtualizer node, bound to one unit that keeps each switch's byte, in the order the stream's
// chain runs them; and the physical-limit reference of the chain's 512-frame chunk.
//
#pragma once

#include "dsp/VirtualSurroundNode.h"
#include "dsp/ZprNode.h"
#include "usb/units/UacUnit.h"

// The unit the nodes bind their switches to: it keeps each switch's byte.
class CBenchSwitchUnit : public IUacBoolControl, public CUacUnit
{
public:
    DECLARE_STD_UNKNOWN();
    CBenchSwitchUnit();

    STDMETHODIMP_(NTSTATUS) GetCur(ULONG ControlSelector, ULONG Channel, PBYTE Value) override;
    STDMETHODIMP_(NTSTATUS) SetCur(ULONG ControlSelector, ULONG Channel, BYTE Value) override;
    STDMETHODIMP_(NTSTATUS) GetChannelCount(ULONG ControlSelector, PULONG Count) override;

private:
    BYTE m_Bytes[256];
};

// The two nodes of one family-D unit, both off until switched.
class CFamilyDNodes
{
public:
    CFamilyDNodes();
    ~CFamilyDNodes();
    CFamilyDNodes(const CFamilyDNodes &) = delete;
    CFamilyDNodes &operator=(const CFamilyDNodes &) = delete;

    // Sets the switches; the next chunk takes the change.
    void Switch(bool Zpr, bool Virtualizer);
    CZprNode *Zpr() const { return m_Zpr; }
    CVirtualSurroundNode *Virtualizer() const { return m_Virtualizer; }

private:
    CBenchSwitchUnit *m_Unit;
    CZprNode *m_Zpr;
    CVirtualSurroundNode *m_Virtualizer;
};

// The physical limit of a 512-frame chunk of eight channels at 48 kHz: five forward and two
// inverse 1024-point transforms and 2 x (10 + 14) Perm multiply-adds through the primitives
// alone, on the same machine in the same run. Seconds, best of a few rounds.
double FamilyDChainReference();
