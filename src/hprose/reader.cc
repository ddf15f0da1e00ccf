#include "hprose/reader.h"
