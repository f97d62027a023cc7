#pragma once

#include <string>
#include <vector>

// Runs one command line (the words after the program's name) and answers the process's exit status:
// 0 when the handler returns. A failing command ends through fail() instead.
int runCommandLine(const std::vector<std::string>& words);

// The handlers of the command table, one per command word.
void permissionsCommand();
void requestCommand();
void windowsCommand();
void apppathCommand();
void elementsCommand();
void findCommand();
void pressCommand();
void focusCommand();
void setvalueCommand();
void frameCommand();
void restoreCommand();
void menuCommand();
void clickCommand();
void dragCommand();
void scrollCommand();
void keyCommand();
void typeCommand();
void recordCommand();

// Fails with the line that says the command word is not built into this version yet.
[[noreturn]] void notBuiltYet();
