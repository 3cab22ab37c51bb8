// The init command's starter model file, kept as the file itself (starter_model.yml, which the
// tests read too) and compiled in through a header CMake generates from it.
#pragma once

#include "commands/starter_model.h"
