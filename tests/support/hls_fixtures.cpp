#include "tests/support/hls_fixtures.h"
