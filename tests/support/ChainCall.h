//
// ChainCall: a processor called as the processing chain calls it, for a scope: at
// DISPATCH_LEVEL, inside the chain's save of the wide register state. Both end with the scope.
//
#pragma once

#include "dsp/WideState.h"

#include <memory>

class ChainCall {
public:
    ChainCall();
    ~ChainCall();
    ChainCall(const ChainCall &) = delete;
    ChainCall &operator=(const ChainCall &) = delete;

private:
    KIRQL m_oldIrql;
    std::unique_ptr<CDspWideState> m_state;
};
