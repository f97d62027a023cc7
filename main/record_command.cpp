#include "main/commands.h"

void recordCommand() { notBuiltYet(); }
