#include "main/commands.h"

void windowsCommand() { notBuiltYet(); }
void apppathCommand() { notBuiltYet(); }
