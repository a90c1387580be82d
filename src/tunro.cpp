#include "tunro.h"

int tunroMain(int, char**) { return 0; }
