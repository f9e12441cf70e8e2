/*
 * Raises IRQL to DISPATCH_LEVEL before creating the wide state, and frees that state before
 * lowering IRQL back.
 */
#include "support/ChainCall.h"

ChainCall::ChainCall()
{
    KeRaiseIrql(DISPATCH_LEVEL, &m_oldIrql);
    m_state.reset(new CDspWideState());
}

ChainCall::~ChainCall()
{
    m_state.reset();
    KeLowerIrql(m_oldIrql);
}
