#include "../../../sim/usb/Device.h"
