#include "main/commands.h"

void frameCommand() { notBuiltYet(); }
void restoreCommand() { notBuiltYet(); }
void menuCommand() { notBuiltYet(); }
