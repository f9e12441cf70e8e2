#include "Internal.h"

namespace kern {

void ResetFiles(const std::string &systemRoot) {}

} // namespace kern
