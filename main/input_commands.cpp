#include "main/commands.h"

void clickCommand() { notBuiltYet(); }
void dragCommand() { notBuiltYet(); }
void scrollCommand() { notBuiltYet(); }
void keyCommand() { notBuiltYet(); }
void typeCommand() { notBuiltYet(); }
