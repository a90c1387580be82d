/*
 * Defines the shared statistics object in which handleTitle counts songs.
 */
#include "stats.h"

Stats tunroStats;
