//
// Executive callback objects (completed below).
//
#include "Internal.h"

namespace kern {

void ResetCallbacks() {}
void ReportCallbackLeaks() {}

} // namespace kern
