//
// The family-D effect nodes and the chain's reference, shared by the render benchmarks.
//
#include "FamilyDBenchNodes.h"

#include "DspBenchSupport.h"
#include "dsp/WideState.h"
#include "support/SeededNoise.h"

#include <benchmark/benchmark.h>
#include <ipps.h>

#include <algorithm>
#include <vector>

CBenchSwitchUnit::CBenchSwitchUnit() : CUacUnit(NULL, 0, UAC_VERSION_1, 6, FAMILY_D_OBJECT_TAG), m_Bytes{} {}

STDMETHODIMP_(NTSTATUS) CBenchSwitchUnit::GetCur(ULONG ControlSelector, ULONG Channel, PBYTE Value)
{
    UNREFERENCED_PARAMETER(Channel);
    *Value = m_Bytes[ControlSelector & 0xFF];
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CBenchSwitchUnit::SetCur(ULONG ControlSelector, ULONG Channel, BYTE Value)
{
    UNREFERENCED_PARAMETER(Channel);
    m_Bytes[ControlSelector & 0xFF] = Value;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CBenchSwitchUnit::GetChannelCount(ULONG ControlSelector, PULONG Count)
{
    UNREFERENCED_PARAMETER(ControlSelector);
    *Count = 1;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CBenchSwitchUnit::NonDelegatingQueryInterface(REFIID Interface, PVOID *Object)
{
    if (IsEqualGUID(Interface, IID_IUacBoolControl)) {
        *Object = PVOID(static_cast<IUacBoolControl *>(this));
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUacUnit::NonDelegatingQueryInterface(Interface, Object);
}

CFamilyDNodes::CFamilyDNodes()
{
    m_Unit = new (NonPagedPoolNx, FAMILY_D_OBJECT_TAG) CBenchSwitchUnit();
    m_Unit->AddRef();
    m_Zpr = new (NonPagedPoolNx, FAMILY_D_OBJECT_TAG) CZprNode(NULL, 1);
    m_Zpr->AddRef();
    m_Zpr->SetFollowed(TRUE);
    m_Zpr->Init(m_Unit, 0x8C, NULL);
    m_Virtualizer = new (NonPagedPoolNx, FAMILY_D_OBJECT_TAG) CVirtualSurroundNode(NULL, 0);
    m_Virtualizer->AddRef();
    m_Virtualizer->Init(m_Unit, 0x8B, NULL);
}

CFamilyDNodes::~CFamilyDNodes()
{
    m_Zpr->Release();
    m_Virtualizer->Release();
    m_Unit->Release();
}

void CFamilyDNodes::Switch(bool Zpr, bool Virtualizer)
{
    static_cast<IDspSwitch *>(m_Zpr)->SetOn(BOOLEAN(Zpr));
    static_cast<IDspSwitch *>(m_Virtualizer)->SetOn(BOOLEAN(Virtualizer));
}

//
// Each chunk as the engine does it: the five speakers copied in and transformed (the spectra of
// a chunk are new, not the last chunk's transformed again), 2 x (10 + 14) Perm products added into
// the two ears' accumulators, cleared for every chunk, and the ears transformed back with the
// transform's 1/N, so every value stays finite. Only the primitives the engine uses.
//
double FamilyDChainReference()
{
    const int n = 1024;
    const int partitions = 10 + 14;
    CDspWideState wideState;
    IppsFFTSpec_R_32f *spec = nullptr;
    ippsFFTInitAlloc_R_32f(&spec, 10, IPP_FFT_DIV_INV_BY_N, ippAlgHintNone);
    std::vector<float> input[5], spectra[5];
    for (int i = 0; i < 5; i++) {
        input[i] = SeededNoise(n, 60 + i, 1.0f);
        spectra[i].resize(n);
    }
    std::vector<float> filter = SeededNoise(n, 70, 0.1f);
    std::vector<float> product(n), ears[2] = {std::vector<float>(n), std::vector<float>(n)};
    double best = 1e9;
    const int reps = SmokeRun() ? 1 : 2000;
    for (int round = 0; round < BenchRounds(5); round++) {
        const double start = ThreadClock::now();
        for (int r = 0; r < reps; r++) {
            for (int i = 0; i < 5; i++) {
                ippsCopy_32f(input[i].data(), spectra[i].data(), n);
                ippsFFTFwd_RToPerm_32f_I(spectra[i].data(), spec, NULL);
            }
            for (int e = 0; e < 2; e++) {
                ippsZero_32f(ears[e].data(), n);
                for (int k = 0; k < partitions; k++) {
                    ippsMulPerm_32f(spectra[k % 5].data(), filter.data(), product.data(), n);
                    ippsAdd_32f_I(product.data(), ears[e].data(), n);
                }
                ippsFFTInv_PermToR_32f_I(ears[e].data(), spec, NULL);
            }
            benchmark::ClobberMemory();
        }
        best = std::min(best, SecondsSince(start) / reps);
    }
    ippsFFTFree_R_32f(spec);
    return best;
}
