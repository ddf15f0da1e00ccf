#include "hprose/rpc_codec.h"
