#include "station_audio.h"
