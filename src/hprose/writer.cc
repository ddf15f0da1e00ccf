#include "hprose/writer.h"
