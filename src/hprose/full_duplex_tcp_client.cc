#include "hprose/full_duplex_tcp_client.h"
