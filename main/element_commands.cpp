#include "main/commands.h"

void elementsCommand() { notBuiltYet(); }
void findCommand() { notBuiltYet(); }
void pressCommand() { notBuiltYet(); }
void focusCommand() { notBuiltYet(); }
void setvalueCommand() { notBuiltYet(); }
