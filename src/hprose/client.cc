#include "hprose/client.h"
