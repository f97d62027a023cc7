#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ax/lookup.h"
#include "cli/output.h"

// Runs one command line (the words after the program's name) and answers the process's exit status:
// 0 when the handler returns. A failing command ends through fail() instead.
int runCommandLine(const std::vector<std::string>& words);
// Makes `words` (the command word first) the current command line, as runCommandLine does, without running
// it: the options that the acts below read come from it.
void setCommandLine(const std::vector<std::string>& words);
// Whether `word` is a command word of the table.
bool isCommandWord(const std::string& word);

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

// What find, press, focus and setvalue do once their element is found: each reads its own options
// (--action; --text, --cps, --append) from the current command line and answers the command's result.
json findAnswer(const ax::Found& found, int64_t matches);
json pressElement(int32_t pid, const ax::Found& found, int64_t matches);
json focusElement(const ax::Found& found, int64_t matches);
json setvalueElement(int32_t pid, const ax::Found& found, int64_t matches);

// Fails with the line that says the command word is not built into this version yet.
[[noreturn]] void notBuiltYet();
