#include "hprose/socket_common.h"
