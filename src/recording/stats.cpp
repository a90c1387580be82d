/*
 * Defines the storage behind the header's extern declaration, initialised before any code runs.
 */
#include "recording/stats.h"

Stats tunroStats;
