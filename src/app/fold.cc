#include "app/fold.h"
