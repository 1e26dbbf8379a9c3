#pragma once
// The record codec lives in base; the desktop's records include it from here.
#include "base/record_codec.h"
