#include "hprose/value.h"
