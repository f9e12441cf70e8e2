#include "Internal.h"

namespace kern {

void ResetRegistry() {}

} // namespace kern
